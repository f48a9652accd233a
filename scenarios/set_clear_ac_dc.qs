# SET and clear, on AC and on DC.
#
# Settings that exist for AC and DC are kept apart by the simulated GPU. The
# clears NPHC, NPLC and NTPC send the cached power source, so they restore
# the default of that power source only; NTCS sends the host's value; the
# opboost and split-ratio clears restore both.

create
get NTMP

# Before any power-source event the choices by the power source, and the
# clears that send it, are refused; the choices by the code work.
set NPLH 100000
expect status QORA_E_INVALID_REQUEST_TYPE
expect primitive none
expect trace "Warning: Unexpected value for power source, unable to SET_TGP_MAX"
expect trace "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: 100000"
set NPHC 0
expect status QORA_E_INVALID_REQUEST_TYPE
expect trace "Warning: Unexpected value for power source, cannot clear SUR: SET_TGP_MAX_CLEAR_SUR"
set NGOA 0
expect status QORA_OK
expect primitive SET_GPU_OPBOOST_ENABLE_AC_SUR
expect gpu gpu-opboost-ac 0

event power-source ac
set NPLH 100000
expect primitive SET_TGP_MAX_AC_SUR
expect gpu tgp-max-ac 100000
expect gpu tgp-max-dc 80000
set NPLL 40000
expect primitive SET_TGP_MIN_AC_SUR
expect gpu tgp-min-ac 40000
set NTPP 120000
expect primitive SET_TPG_TPP_LIMIT_AC_SUR
expect gpu tpp-limit-ac 120000
set NSSR 70
expect primitive SET_GPU_SPLIT_RATIO_AC_SUR
expect gpu split-ratio-ac 70
set NSSM 90
expect primitive SET_GPU_SPLIT_RATIO_MAX_AC_SUR
expect gpu split-ratio-max-ac 90
set NSDB 0
expect primitive SET_DYNAMIC_BOOST_STATE_SUR
expect gpu dynamic-boost 0
set NCOD 1
expect primitive SET_CPU_OPBOOST_ENABLE_DC_SUR
expect gpu cpu-opboost-dc 1
expect no-trace "Warning"

event power-source dc
set NPLH 60000
expect primitive SET_TGP_MAX_DC_SUR
expect gpu tgp-max-dc 60000
expect gpu tgp-max-ac 100000
# NPLL executes the AC primitive on DC as well.
set NPLL 32000
expect primitive SET_TGP_MIN_AC_SUR
expect gpu tgp-min-ac 32000
set NTPP 70000
expect primitive SET_TPG_TPP_LIMIT_DC_SUR
expect gpu tpp-limit-dc 70000
set NSSR 45
expect primitive SET_GPU_SPLIT_RATIO_DC_SUR
expect gpu split-ratio-dc 45
set NSSM 65
expect primitive SET_GPU_SPLIT_RATIO_MAX_DC_SUR
expect gpu split-ratio-max-dc 65

# Clears on DC restore the DC values only.
set NPHC 0
expect status QORA_OK
expect primitive SET_TGP_MAX_CLEAR_SUR
expect trace "Info: Successfully cleared SUR: [SET_TGP_MAX_CLEAR_SUR]."
expect gpu tgp-max-dc 80000
expect gpu tgp-max-ac 100000
set NTPC 0
expect primitive SET_TPG_TPP_LIMIT_CLEAR_SUR
expect gpu tpp-limit-dc 90000
expect gpu tpp-limit-ac 120000

# Back on AC the same clears restore the AC values.
event power-source ac
set NPHC 0
expect gpu tgp-max-ac 115000
set NPLC 0
expect primitive SET_TGP_MIN_CLEAR_SUR
expect trace "Info: Successfully cleared SUR: [SET_TGP_MIN_CLEAR_SUR]."
expect gpu tgp-min-ac 35000
# NTCS clears with the host's own value (here 0 = AC), not the power source.
set NTCS 0
expect primitive SET_TPG_TPP_LIMIT_CLEAR_SUR
expect gpu tpp-limit-ac 140000

# Clears without a power source restore AC and DC.
set NSRC 0
expect primitive SET_GPU_SPLIT_RATIO_CLEAR_SUR
expect gpu split-ratio-ac 60
expect gpu split-ratio-dc 50
set NSMC 0
expect primitive SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR
expect gpu split-ratio-max-ac 80
expect gpu split-ratio-max-dc 70
set NGOC 0
expect primitive SET_GPU_OPBOOST_ENABLE_CLEAR_SUR
expect gpu gpu-opboost-ac 1
set NCOC 0
expect primitive SET_CPU_OPBOOST_ENABLE_CLEAR_SUR
expect gpu cpu-opboost-dc 0

# Values the GPU refuses: the host's status comes back unchanged, after the
# handler's warning with the value.
set NPLH 200000
expect status QORA_E_PARAMETER_IS_OUT_OF_BOUNDS
expect trace "Warning: SET_TGP_MAX failed for NVAPI KOR, using value: 200000"
expect gpu tgp-max-ac 115000
set NSSR 0xFFFFFFFF       # the module prints the request as a signed number
expect status QORA_E_PARAMETER_IS_OUT_OF_BOUNDS
expect trace "Warning: SET_GPU_SPLIT_RATIO failed for NVAPI KOR, using value: -1"

# A code outside the SET table.
set NXYZ 1
expect status QORA_E_NOT_IMPLEMENTED
expect primitive none

destroy
expect violations 0
