# Events and rebinding.
#
# Event 44 caches the power source (even before binding), event 34 sets the
# trace level, event 84 for the bound participant unbinds it and switches the
# host's NVAPI action off; the next request binds again and switches it on.

# No action yet: nothing is cached, and nothing is traced (no trace service).
event power-source dc
expect status QORA_E_NOT_INITIALIZED
expect no-trace "KOR_NVAPI"
# The checked build names the breach on its debug output.
expect host-finding "Error: host: ActionReceiveEvent called before ActionCreate"

create
event power-source dc
expect status QORA_E_NOT_INITIALIZED
expect trace "Info: Nvidia API not yet initialized, power source cached: [1]"
# The first request already has the cached power source.
get NPLH
expect status QORA_OK
expect primitive GET_TGP_MAX_DC_SUR
expect value 80000

# Level 2: warnings only; the exit line of the event itself is not traced.
event verbosity 2
expect status QORA_OK
expect no-trace "Info: Trace level changed"
expect no-trace "Debug: Exit status"
get NPLL
expect trace "Warning: Unsupported value for power source [1], unable to GET_TGP_MIN"
get NTMP
expect no-trace "Info: NV Participant instance already loaded"

# Level 4: every step.
event verbosity 4
expect trace "Info: Trace level changed to 4"
expect trace "Debug: Exit status = QORA_OK(0)"
get NTMP
expect trace "Debug: Executing KOR GET Action: 0x504D544E"
expect trace "Debug: Executing primitive: PartID 0x0000000000000010, PrimID 290, Instance 255"
expect trace "Debug: Response length: 4"
set NTPP 60000
expect trace "Debug: Executing KOR SET Action:  0x5050544E"

# Any other event is refused.
event raw QORA_EVENT_PARTICIPANT_CREATE
expect status QORA_E_NOT_SUPPORTED
expect trace "Debug: Received QORA_EVENT_PARTICIPANT_CREATE event"
expect host-finding "Warning: host: event QORA_EVENT_PARTICIPANT_CREATE(18) for participant 1, a type the module never registered"

# Another participant's unregistration leaves the binding alone.
event unregister mcp
expect status QORA_E_INVALID_PARTICIPANT_ID
expect trace "Info: KORA Participant has been removed"
expect trace "Info: KOR notified of PARTICIPANT_UNREGISTER for non-KORA participant."
expect host-finding "Warning: host: event QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE(84) for participant 17, which the module never registered it for"
expect bound gpu
expect primitive none

# The GPU participant's own unregistration unbinds it.
event unregister gpu
expect status QORA_OK
expect primitive SET_NVAPI_ACTION_STATE_DISABLE
expect bound none
expect nvapi off
event unregister gpu
expect status QORA_E_NOT_INITIALIZED
expect trace "Warning: NVAPI uninitialized for destruction of participant"
event power-source ac
expect status QORA_E_NOT_INITIALIZED
expect trace "Info: Nvidia API not yet initialized, power source cached: [0]"

# The next request binds again and switches the NVAPI action on.
get NPLH
expect status QORA_OK
expect primitive GET_PARTICIPANT_TYPE
expect primitive SET_NVAPI_ACTION_STATE_ENABLE
expect primitive GET_TGP_MAX_AC_SUR
expect value 115000
expect bound gpu
expect nvapi on

destroy
expect primitive SET_NVAPI_ACTION_STATE_DISABLE

# A second life: a new action starts without a power source.
create
expect status QORA_OK
expect announced KORAX MCP
get NTPP
expect status QORA_E_INVALID_REQUEST_TYPE
destroy
expect violations 0
