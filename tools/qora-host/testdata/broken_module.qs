# The session of tests/support/broken_module.c, at trace level 2: every
# request of the first part meets one of its planted faults, which the audit
# must name; the second part is served as the contract asks.
create
get NTMP                # 7: event 84 registered for the host
fail GET_TEMPERATURE_SUR QORA_E_NOT_SUPPORTED
get NTMP                # 1: no failure warning
fail GET_TEMPERATURE_SUR off
get NGUT                # 2: the answer plus one
get NRTG                # 3: data length 8
fail GET_TPG_POWER_STATE_SUR QORA_E_NOT_SUPPORTED
get NGPS                # 4: the warning names another function
fail GET_TPG_POWER_STATE_SUR off
get NTPP                # 5: no power source; its warning as an Error
set NPLH 100000         # 6: no power source; 1002 for 1205
get NRAC                # 8: the wrong primitive, then bytes of its own

event power-source ac
get NTPP
set NPLH 100000
destroy
