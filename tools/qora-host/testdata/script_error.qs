# A typo on line 4: qora-host must name the line and what it expected.
create
get NTMP
event power-source acc
destroy
