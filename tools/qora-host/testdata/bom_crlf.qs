# A script saved with a byte order mark and CRLF line ends.
create
get NTMP
expect value 52
expect trace "Exit status = QORA_OK(0)"
destroy
