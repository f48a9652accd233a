# Run from a folder whose name is not ASCII; the failed expectation names
# this file, so the name must come back as it was given.
create
get NTMP
expect value 99
destroy
