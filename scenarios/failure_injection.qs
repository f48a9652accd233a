# Failure injection: the host answers primitives with a chosen status.
#
# A status from a surrogate primitive comes back unchanged after the
# handler's warning; binding turns its failures into its own statuses; a
# failing start-up stops at the failing step.

create
event power-source ac

fail GET_TEMPERATURE_SUR QORA_E_NOT_SUPPORTED
get NTMP
expect status QORA_E_NOT_SUPPORTED
expect trace "Warning: GET_TEMPERATURE_SUR failed for NVAPI KOR"
fail GET_TEMPERATURE_SUR off
get NTMP
expect status QORA_OK
expect value 52

# By number on either side: 938 with 1002.
fail 938 1002
get GEC1
expect status QORA_E_NOT_SUPPORTED
expect trace "Warning: GET_RAPL_ENERGY_GPU_SUR failed for NVAPI KOR"

fail SET_TPG_TPP_LIMIT_AC_SUR QORA_E_PRIMITIVE_ACTION_FAILURE
set NTPP 120000
expect status QORA_E_PRIMITIVE_ACTION_FAILURE
expect trace "Warning: SET_TPP_VALUE failed for NVAPI KOR, using value: 120000"
expect gpu tpp-limit-ac 140000

fail SET_TPG_TPP_LIMIT_CLEAR_SUR TIMEOUT
set NTPC 0
expect status QORA_E_TIMEOUT
expect trace "Warning: Failed to clear SUR [SET_TPG_TPP_LIMIT_CLEAR_SUR] for powerSource: 0"
expect no-trace "Successfully cleared"

# Binding: a failing GET_PARTICIPANT_TYPE gives 3601, whatever the host said.
event unregister gpu
fail GET_PARTICIPANT_TYPE QORA_E_NOT_SUPPORTED
get NTMP
expect status QORA_E_INVALID_PARTICIPANT_ID
expect trace "Warning: Can only initialize w/ KORAX participant ID"
fail GET_PARTICIPANT_TYPE off

# Binding: a failing SET_NVAPI_ACTION_STATE_ENABLE gives 1011.
fail SET_NVAPI_ACTION_STATE_ENABLE QORA_E_NOT_SUPPORTED
get NTMP
expect status QORA_E_NOT_INITIALIZED
expect trace "Info: Unable to initialize the NVAPI"
expect trace "Warning: Failed to load NV participant"
expect bound none
fail SET_NVAPI_ACTION_STATE_ENABLE off
get NTMP
expect status QORA_OK
expect bound gpu
destroy

# Start-up: a failing SET_NVAPI_ACTION_STATE_DISABLE ends it at once.
fail SET_NVAPI_ACTION_STATE_DISABLE QORA_E_NOT_SUPPORTED
create
expect status QORA_E_NOT_SUPPORTED
expect trace "Info: Unable to uninitialize the NVAPI"
expect trace "Warning: Initialization failed!!!"
expect announced none
fail SET_NVAPI_ACTION_STATE_DISABLE off
# The failed start-up left its context: a request binds, switching NVAPI on.
get NTMP
expect status QORA_OK
expect primitive SET_NVAPI_ACTION_STATE_ENABLE
destroy

expect violations 0
