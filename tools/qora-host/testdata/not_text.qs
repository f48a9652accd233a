create
get NTMP
expect value ÿ
