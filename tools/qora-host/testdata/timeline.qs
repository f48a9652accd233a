# Drawn by --timeline in a test: every call into the module must get its
# mark. It fails on purpose (an injected failure, an expectation that does
# not hold, a text with XML's special characters) so that the picture shows
# where a run fails.
create
get NTMP
get NTPP
event power-source ac
load 95
wait 8000
get NTMP
fail GET_TEMPERATURE_SUR QORA_E_NOT_SUPPORTED
get NTMP
expect trace "<&> \"quoted\" 'text'"
fail GET_TEMPERATURE_SUR off
set NPLH 90000
event power-source dc
set NPLH 70000
load 10
wait 6000
get GEC0
set NPLH 200000
event unregister
get NTMP
event raw 99 1
destroy
