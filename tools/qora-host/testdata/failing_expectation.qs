# Deliberately wrong: the simulated GPU starts at 52 C, not 99 C. qora-host
# must report the failed expectation and exit non-zero.
create
get NTMP
expect value 99
destroy
