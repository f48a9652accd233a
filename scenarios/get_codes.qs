# Every GET code, on AC, on DC and with a power source the module cannot use.
#
# Raw units of the simulated GPU: temperature in C, power in mW, ratios in %,
# energy in uJ, switches 0/1. Each call into the module advances the
# simulated clock by 100 ms, so the energy counter is exact.

create
event power-source ac
expect status QORA_E_NOT_INITIALIZED
expect trace "Info: Nvidia API not yet initialized, power source cached: [0]"

get NTMP
expect value 52
expect primitive GET_TEMPERATURE_SUR
get NGUT
expect value 40
expect primitive GET_PARTICIPANT_UTILIZATION_SUR
get NGPS
expect value 1
expect primitive GET_TPG_POWER_STATE_SUR
# 50.8 W (8 W idle + 40 % of the rest up to the 115 W TGP maximum) for 600 ms.
get GEC0
expect value 30480000
expect gpu energy 30480000
expect primitive GET_RAPL_ENERGY_GPU_SUR
get GEC1
expect value 35560000
expect primitive GET_RAPL_ENERGY_COUNTER_INFO_SUR
get GEU0
expect status QORA_OK
expect value 0
expect primitive none
get NPLH
expect value 115000
expect primitive GET_TGP_MAX_AC_SUR
get NPLL
expect value 35000
expect primitive GET_TGP_MIN_AC_SUR
get NTPP
expect value 140000
expect primitive GET_TPG_TPP_LIMIT_AC_SUR
get NPSH
expect value 150000
expect primitive GET_POWER_LIMIT_SKU_MAX_AC_SUR
get NPSL
expect value 30000
expect primitive GET_POWER_LIMIT_SKU_MIN_AC_SUR
get NRPA
expect value 125000
expect primitive GET_RATED_POWER_LIMIT_AC_SUR
get NRPD
expect value 85000
expect primitive GET_RATED_POWER_LIMIT_DC_SUR
get NRTG
expect value 10000
expect primitive GET_RESERVED_TGP_SUR
get NGSR
expect value 60
expect primitive GET_GPU_SPLIT_RATIO_AC_SUR
get NGSM
expect value 80
expect primitive GET_GPU_SPLIT_RATIO_MAX_AC_SUR
get NRAC
expect value 60
expect primitive GET_GPU_SPLIT_RATIO_ACTIVE_SUR
get NGOA
expect value 1
expect primitive GET_GPU_OPBOOST_ENABLE_AC_SUR
get NGOD
expect value 0
expect primitive GET_GPU_OPBOOST_ENABLE_DC_SUR
get NCOA
expect value 1
expect primitive GET_CPU_OPBOOST_ENABLE_AC_SUR
get NCOD
expect value 0
expect primitive GET_CPU_OPBOOST_ENABLE_DC_SUR
get NOBM
expect value 1
expect primitive GET_OPBOOST_MODE_SUR
get NGDB
expect value 1
expect primitive GET_DYNAMIC_BOOST_STATE_SUR

# On DC the choices by the power source take the DC primitive; NPLL has an
# AC primitive only and is refused; the choices by the code stay as they were.
event power-source dc
expect status QORA_OK
get NPLH
expect value 80000
expect primitive GET_TGP_MAX_DC_SUR
get NPLL
expect status QORA_E_INVALID_REQUEST_TYPE
expect primitive none
expect trace "Warning: Unsupported value for power source [1], unable to GET_TGP_MIN"
expect trace "Warning: GET_TGP_MIN failed for NVAPI KOR"
get NTPP
expect value 90000
expect primitive GET_TPG_TPP_LIMIT_DC_SUR
get NGSR
expect value 50
expect primitive GET_GPU_SPLIT_RATIO_DC_SUR
get NGSM
expect value 70
expect primitive GET_GPU_SPLIT_RATIO_MAX_DC_SUR
get NRAC
expect value 50
get NRPA
expect value 125000
expect primitive GET_RATED_POWER_LIMIT_AC_SUR
get NGOA
expect value 1
expect primitive GET_GPU_OPBOOST_ENABLE_AC_SUR
get NPSH
expect primitive GET_POWER_LIMIT_SKU_MAX_AC_SUR

# A power source that is neither 0 nor 1 refuses every choice by it.
event power-source 5
expect status QORA_OK
expect host-finding "Error: host: event QORA_EVENT_OS_POWER_SOURCE_CHANGED(44) value 5 is neither 0 (AC) nor 1 (DC)"
get NPLH
expect status QORA_E_INVALID_REQUEST_TYPE
expect trace "Warning: Unexpected value for power source, unable to GET_TGP_MAX"
expect trace "Warning: GET_TGP_MAX failed for NVAPI KOR"
get NTPP
expect status QORA_E_INVALID_REQUEST_TYPE
expect trace "Warning: Unexpected value for power source, unable to get TPP_LIMIT"
get NGSR
expect status QORA_E_INVALID_REQUEST_TYPE
expect trace "Warning: Unexpected value for power source, unable to get GPU Split Ratio"
get NGSM
expect status QORA_E_INVALID_REQUEST_TYPE
expect trace "Warning: Unexpected value for power source, unable to get GPU Split Ratio Max"
get NPLL
expect trace "Warning: Unsupported value for power source [5], unable to GET_TGP_MIN"
get NTMP
expect status QORA_OK

# A code outside the GET table.
get NXYZ
expect status QORA_E_NOT_IMPLEMENTED
expect primitive none

destroy
expect violations 0
