# Run with --auto-enum naming KORAX in a list longer than 128 bytes, and with
# --fail GET_TEMPERATURE_SUR=QORA_E_NOT_SUPPORTED --fail 1126=2402.
create
expect announced MCP
expect trace "Debug: Re-malloc: original buffer size 128;"
get NTMP
expect status QORA_E_NOT_SUPPORTED
get NRPA
expect status QORA_E_PRIMITIVE_ACTION_FAILURE
get NRPD
expect status QORA_OK
destroy
expect violations 0
