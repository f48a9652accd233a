# Start-up and binding.
#
# ActionCreate switches the host's NVAPI action off and on, reads the
# auto-enumeration list once per participant, announces the KORAX and MCP
# participants and registers for events 34 and 44. The first request from the
# GPU participant binds it; once bound, every request reads the bound GPU.

create
expect status QORA_OK
expect primitive SET_NVAPI_ACTION_STATE_DISABLE
expect primitive SET_NVAPI_ACTION_STATE_ENABLE
expect primitive GET_AUTO_ENUM_LIST
expect announced KORAX MCP
expect trace "Info: Successfully initialized NVAPI"
expect trace "CREATED KOR ACTION"
expect bound none
expect nvapi on

# The MCP participant (domain type 38) cannot be bound.
get NTMP mcp
expect status QORA_E_INVALID_PARTICIPANT_ID
expect primitive GET_PARTICIPANT_TYPE
expect trace "Warning: Can only initialize w/ KORAX participant ID"
expect trace "Warning: Failed to load NV participant"
expect bound none

# Neither can a participant the host does not know (GET_PARTICIPANT_TYPE fails).
get NTMP 0x42
expect status QORA_E_INVALID_PARTICIPANT_ID

# The GPU participant binds. The NVAPI action is still on from the start-up,
# so binding does not switch it on again.
get NTMP
expect status QORA_OK
expect value 52
expect primitive GET_PARTICIPANT_TYPE
expect primitive GET_TEMPERATURE_SUR
expect no-trace "Successfully initialized NVAPI"
expect trace "Info: NV Participant instance loaded as: [16]"
expect bound gpu

# Once bound, a request that names another participant reads the bound GPU.
get NGUT mcp
expect status QORA_OK
expect value 40
expect trace "Info: NV Participant instance already loaded as: [16]"

# A second create without destroy is refused and leaves the binding alone.
create
expect status QORA_E_UNSPECIFIED
expect trace "Warning: Self Ptr not NULL before init."
expect host-finding "Error: host: ActionCreate called again while the action exists"
expect announced none
expect bound gpu

# Destroy switches the NVAPI action off because a participant is bound.
destroy
expect status QORA_OK
expect primitive SET_NVAPI_ACTION_STATE_DISABLE
expect nvapi off
expect bound none

# Without an action every request fails in binding, silently: destroy has
# taken the trace service away.
get NTMP
expect status QORA_E_UNSPECIFIED
expect host-finding "Error: host: ActionGet called after ActionDestroy"
expect primitive none
expect no-trace "KOR_NVAPI"

expect violations 0
