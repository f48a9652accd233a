/* The QORA host's numbers: data types (with the minimum buffer size of each),
 * status codes, event types, the primitive ids this module executes, and
 * domain types. The host fixes every number; a list changes only when the
 * host changes. Plain C11; compiles as C++17 and later as well.
 *
 * Each vocabulary is one X-macro list, XX(name, number) (data types:
 * XX(name, number, minimum size)), from which the enums at the end are made;
 * a host may expand a list with its own XX to make its own tables. The
 * module's trace lines print these names; the module exports no name table.
 *
 * Operations return a status as int32_t, 0 = QORA_OK; the records of
 * kor_iface.h carry the other numbers in fixed-width fields. */
#ifndef QORA_NUMBERS_H
#define QORA_NUMBERS_H

#include <stdint.h>

/* Data types: XX(name, number, minimum buffer size in bytes; 0 = no minimum).
 * Unnamed numbers: 0, 10, 21, 22, 23, 25, 27, 37 and everything above 42. */
#define QORA_DATA_TYPE_MAP(XX)    \
  XX(QORA_DATA_UINT8, 1, 1)       \
  XX(QORA_DATA_UINT16, 2, 2)      \
  XX(QORA_DATA_UINT32, 3, 4)      \
  XX(QORA_DATA_UINT64, 4, 8)      \
  XX(QORA_DATA_GUID, 5, 16)       \
  XX(QORA_DATA_TEMPERATURE, 6, 4) \
  XX(QORA_DATA_BINARY, 7, 0)      \
  XX(QORA_DATA_STRING, 8, 0)      \
  XX(QORA_DATA_UNICODE, 9, 0)     \
  XX(QORA_DATA_INT8, 11, 1)       \
  XX(QORA_DATA_INT16, 12, 2)      \
  XX(QORA_DATA_INT32, 13, 4)      \
  XX(QORA_DATA_INT64, 14, 8)      \
  XX(QORA_DATA_REGISTER, 15, 8)   \
  XX(QORA_DATA_IPV4, 16, 4)       \
  XX(QORA_DATA_IPV6, 17, 16)      \
  XX(QORA_DATA_POINTER, 18, 8)    \
  XX(QORA_DATA_ENUM, 19, 4)       \
  XX(QORA_DATA_HANDLE, 20, 0)     \
  XX(QORA_DATA_VOID, 24, 0)       \
  XX(QORA_DATA_POWER, 26, 4)      \
  XX(QORA_DATA_QUALIFIER, 28, 2)  \
  XX(QORA_DATA_PERCENT, 29, 4)    \
  XX(QORA_DATA_INSTANCE, 30, 2)   \
  XX(QORA_DATA_TIME, 31, 4)       \
  XX(QORA_DATA_STRUCTURE, 32, 0)  \
  XX(QORA_DATA_DSP, 33, 0)        \
  XX(QORA_DATA_BLOB, 34, 0)       \
  XX(QORA_DATA_TABLE, 35, 0)      \
  XX(QORA_DATA_AUTO, 36, 0)       \
  XX(QORA_DATA_XML, 38, 0)        \
  XX(QORA_DATA_DECIBEL, 39, 4)    \
  XX(QORA_DATA_FREQUENCY, 40, 8)  \
  XX(QORA_DATA_ANGLE, 41, 4)      \
  XX(QORA_DATA_JSON, 42, 0)

/* Status codes: XX(name, number). 0 is success, 100..105 informational, 1000
 * and above errors. "MISTMATCH" (1302) and "ACPII" (1101) are the host's
 * spellings. */
#define QORA_STATUS_MAP(XX)                         \
  XX(QORA_OK, 0)                                    \
  XX(QORA_I_ACPI_TRIP_POINT_NOT_PRESENT, 100)       \
  XX(QORA_I_ACPI_OBJECT_NOT_PRESENT, 101)           \
  XX(QORA_I_AGAIN, 102)                             \
  XX(QORA_I_MSR_AFFINITY, 103)                      \
  XX(QORA_I_INIT_PAUSED, 104)                       \
  XX(QORA_I_NO_LEGACY_SUPPORT, 105)                 \
  XX(QORA_E_NOT_IMPLEMENTED, 1000)                  \
  XX(QORA_E_NO_LOWER_FRAMEWORK, 1001)               \
  XX(QORA_E_NOT_SUPPORTED, 1002)                    \
  XX(QORA_E_UNSPECIFIED, 1003)                      \
  XX(QORA_E_INVALID_HANDLE, 1004)                   \
  XX(QORA_E_ITERATION_DONE, 1005)                   \
  XX(QORA_E_STOP_POLL, 1006)                        \
  XX(QORA_E_ORDERED_INSERT, 1007)                   \
  XX(QORA_E_API_ERROR, 1008)                        \
  XX(QORA_E_MAXIMUM_CAPACITY_REACHED, 1009)         \
  XX(QORA_E_DISABLED, 1010)                         \
  XX(QORA_E_NOT_INITIALIZED, 1011)                  \
  XX(QORA_E_UNSUPPORTED_CLIENT_SDK, 1012)           \
  XX(QORA_E_NO_ACPI_SUPPORT, 1100)                  \
  XX(QORA_E_NO_ACPII_SUPPORT, 1101)                 \
  XX(QORA_E_NO_ACPI5_SUPPORT, 1102)                 \
  XX(QORA_E_ACPI_RESULT_TYPE, 1103)                 \
  XX(QORA_E_ACPI_REQUEST_TYPE, 1104)                \
  XX(QORA_E_ACPI_EVAL_FAILURE, 1105)                \
  XX(QORA_E_ACPI_OBJECT_NOT_FOUND, 1106)            \
  XX(QORA_E_UNSUPPORTED_ACPI_NOTIFY_EVENT, 1107)    \
  XX(QORA_E_ACTION_NOT_IMPLEMENTED, 1200)           \
  XX(QORA_E_OVERFLOWED_RESULT_TYPE, 1201)           \
  XX(QORA_E_UNSUPPORTED_ACTION_TYPE, 1202)          \
  XX(QORA_E_UNSUPPORTED_REQUEST_DATA_TYPE, 1203)    \
  XX(QORA_E_UNSUPPORTED_RESULT_DATA_TYPE, 1204)     \
  XX(QORA_E_INVALID_REQUEST_TYPE, 1205)             \
  XX(QORA_E_XFORM_NOT_AVAILABLE, 1206)              \
  XX(QORA_E_REQUEST_DATA_OUT_OF_BOUNDS, 1207)       \
  XX(QORA_E_ACTION_ALREADY_STARTED, 1208)           \
  XX(QORA_E_APP_ALREADY_STARTED, 1209)              \
  XX(QORA_E_NEED_LARGER_BUFFER, 1300)               \
  XX(QORA_E_NEED_BINARY_BUFFER, 1301)               \
  XX(QORA_E_REQ_SIZE_TYPE_MISTMATCH, 1302)          \
  XX(QORA_E_COMPRESSION_ERROR, 1303)                \
  XX(QORA_E_CALLBACK_IS_NULL, 1400)                 \
  XX(QORA_E_COMMAND_DATA_INVALID, 1500)             \
  XX(QORA_E_DSP_ALREADY_LOADED, 1501)               \
  XX(QORA_E_CPC_SHORT, 1600)                        \
  XX(QORA_E_CPC_SIZE_INVALID, 1601)                 \
  XX(QORA_E_CPC_SIGNATURE, 1602)                    \
  XX(QORA_E_CPC_PRIMITIVE_SIZE_INVALID, 1603)       \
  XX(QORA_E_IPC_DATA_INVALID, 1700)                 \
  XX(QORA_E_NO_MEMORY, 1800)                        \
  XX(QORA_E_NO_CREATE, 1801)                        \
  XX(QORA_E_NO_MMIO_SUPPORT, 1900)                  \
  XX(QORA_E_NO_MBI_SUPPORT, 2000)                   \
  XX(QORA_E_MSR_IO_FAILURE, 2100)                   \
  XX(QORA_E_MSR_MULTI_VALUES, 2101)                 \
  XX(QORA_E_MSR_AFFINITY, 2102)                     \
  XX(QORA_E_PARTICIPANT_NOT_FOUND, 2200)            \
  XX(QORA_E_PARAMETER_IS_NULL, 2300)                \
  XX(QORA_E_PARAMETER_IS_OUT_OF_BOUNDS, 2301)       \
  XX(QORA_E_NULL_PRIMITIVE, 2400)                   \
  XX(QORA_E_NEED_DSP, 2401)                         \
  XX(QORA_E_PRIMITIVE_ACTION_FAILURE, 2402)         \
  XX(QORA_E_PRIMITIVE_DST_UNAVAIL, 2403)            \
  XX(QORA_E_PRIMITIVE_NOT_FOUND_IN_DSP, 2404)       \
  XX(QORA_E_OPCODE_NOT_IMPLEMENTED, 2405)           \
  XX(QORA_E_PRIMITIVE_NO_ACTION_SUCCESSFUL, 2406)   \
  XX(QORA_E_PRIMITIVE_NO_ACTION_AVAIL, 2407)        \
  XX(QORA_E_PRIMITIVE_SUR_NOT_FOUND_IN_DSP, 2408)   \
  XX(QORA_E_UNSUPPORTED_REQUEST_TEMP_TYPE, 2500)    \
  XX(QORA_E_UNSUPPORTED_RESULT_TEMP_TYPE, 2501)     \
  XX(QORA_E_TIMEOUT, 2600)                          \
  XX(QORA_E_NOT_TABLE, 2700)                        \
  XX(QORA_E_UNSUPPORTED_REQUEST_POWER_TYPE, 2800)   \
  XX(QORA_E_UNSUPPORTED_RESULT_POWER_TYPE, 2801)    \
  XX(QORA_E_NEED_ALGORITHM, 2900)                   \
  XX(QORA_E_UNSUPPORTED_ALGORITHM, 2901)            \
  XX(QORA_E_NOT_FOUND, 3000)                        \
  XX(QORA_E_READONLY, 3001)                         \
  XX(QORA_E_IO_ERROR, 3002)                         \
  XX(QORA_E_IO_OPEN_FAILED, 3003)                   \
  XX(QORA_E_IO_DELETE_FAILED, 3004)                 \
  XX(QORA_E_IO_HASH_FAILED, 3005)                   \
  XX(QORA_E_IO_INVALID_NAME, 3006)                  \
  XX(QORA_E_IO_ALREADY_EXISTS, 3007)                \
  XX(QORA_E_WS_DISC, 3100)                          \
  XX(QORA_E_WS_INIT_FAILED, 3101)                   \
  XX(QORA_E_WS_SOCKET_ERROR, 3102)                  \
  XX(QORA_E_WS_SERVER_ERROR, 3103)                  \
  XX(QORA_E_WS_INVALID_ADDR, 3104)                  \
  XX(QORA_E_WS_ALREADY_STARTED, 3105)               \
  XX(QORA_E_WS_INCOMPLETE, 3106)                    \
  XX(QORA_E_WS_INVALID_REQUEST, 3107)               \
  XX(QORA_E_WS_UNAUTHORIZED, 3108)                  \
  XX(QORA_E_UNSUPPORTED_REQUEST_TIME_TYPE, 3200)    \
  XX(QORA_E_UNSUPPORTED_RESULT_TIME_TYPE, 3201)     \
  XX(QORA_E_UNSUPPORTED_REQUEST_PERCENT_TYPE, 3300) \
  XX(QORA_E_UNSUPPORTED_RESULT_PERCENT_TYPE, 3301)  \
  XX(QORA_E_IFACE_DISABLED, 3400)                   \
  XX(QORA_E_IFACE_NOT_SUPPORTED, 3401)              \
  XX(QORA_E_EVENT_NOT_FOUND, 3500)                  \
  XX(QORA_E_EVENT_FILTERED, 3501)                   \
  XX(QORA_E_INVALID_ARGUMENT_COUNT, 3600)           \
  XX(QORA_E_INVALID_PARTICIPANT_ID, 3601)           \
  XX(QORA_E_INVALID_DOMAIN_ID, 3602)                \
  XX(QORA_E_INVALID_CAPABILITY_MASK, 3603)          \
  XX(QORA_E_SESSION_DISCONNECTED, 3700)             \
  XX(QORA_E_SESSION_REQUEST_FAILED, 3701)           \
  XX(QORA_E_SESSION_ALREADY_STARTED, 3702)          \
  XX(QORA_E_SESSION_PERMISSION_DENIED, 3703)        \
  XX(QORA_E_ABAT_ERRORS_RSVD, 10000)

/* Event types: XX(name, number). */
#define QORA_EVENT_MAP(XX)                                                        \
  XX(QORA_EVENT_NONE, 0)                                                          \
  XX(QORA_EVENT_QZT_ACTIVE_RELATIONSHIP_TABLE_CHANGED, 2)                         \
  XX(QORA_EVENT_QZT_THERMAL_RELATIONSHIP_TABLE_CHANGED, 3)                        \
  XX(QORA_EVENT_FOREGROUND_APP_CHANGED, 4)                                        \
  XX(QORA_EVENT_PARTICIPANT_SUSPEND, 5)                                           \
  XX(QORA_EVENT_PARTICIPANT_RESUME, 6)                                            \
  XX(QORA_EVENT_CORE_CAPABILITY_CHANGED, 8)                                       \
  XX(QORA_EVENT_QZT_DISPLAY_CAPABILITY_CHANGED, 9)                                \
  XX(QORA_EVENT_QZT_DISPLAY_STATUS_CHANGED, 10)                                   \
  XX(QORA_EVENT_PERF_CAPABILITY_CHANGED, 11)                                      \
  XX(QORA_EVENT_PERF_CONTROL_CHANGED, 12)                                         \
  XX(QORA_EVENT_POWER_CAPABILITY_CHANGED, 13)                                     \
  XX(QORA_EVENT_QZT_PRIORITY_CHANGED, 15)                                         \
  XX(QORA_EVENT_TEMP_THRESHOLD_CROSSED, 16)                                       \
  XX(QORA_EVENT_PARTICIPANT_SPEC_INFO_CHANGED, 17)                                \
  XX(QORA_EVENT_PARTICIPANT_CREATE, 18)                                           \
  XX(QORA_EVENT_PARTICIPANT_UNREGISTER, 19)                                       \
  XX(QORA_EVENT_PARTICIPANT_SHUTDOWN, 20)                                         \
  XX(QORA_EVENT_ACPI, 21)                                                         \
  XX(QORA_EVENT_QZT_PASSIVE_TABLE_CHANGED, 24)                                    \
  XX(QORA_EVENT_DISPLAY_ORIENTATION_CHANGED, 26)                                  \
  XX(QORA_EVENT_DEVICE_ORIENTATION_CHANGED, 27)                                   \
  XX(QORA_EVENT_MOTION_CHANGED, 28)                                               \
  XX(QORA_EVENT_QZT_SYSTEM_COOLING_POLICY_CHANGED, 29)                            \
  XX(QORA_EVENT_RF_PROFILE_CHANGED, 32)                                           \
  XX(QORA_EVENT_RF_CONNECTION_STATUS_CHANGED, 33)                                 \
  XX(QORA_EVENT_LOG_VERBOSITY_CHANGED, 34)                                        \
  XX(QORA_EVENT_POWER_SOURCE_CHANGED, 37)                                         \
  XX(QORA_EVENT_DRIVER_TEMP_THRESHOLD_INTERRUPT, 39)                              \
  XX(QORA_EVENT_DRIVER_SUSPEND, 40)                                               \
  XX(QORA_EVENT_DRIVER_RESUME, 41)                                                \
  XX(QORA_EVENT_QZT_ADAPTIVE_PERFORMANCE_CONDITIONS_TABLE_CHANGED, 42)            \
  XX(QORA_EVENT_QZT_ADAPTIVE_PERFORMANCE_ACTIONS_TABLE_CHANGED, 43)               \
  XX(QORA_EVENT_OS_POWER_SOURCE_CHANGED, 44)                                      \
  XX(QORA_EVENT_OS_LID_STATE_CHANGED, 45)                                         \
  XX(QORA_EVENT_OS_BATTERY_PERCENT_CHANGED, 46)                                   \
  XX(QORA_EVENT_OS_PLATFORM_TYPE_CHANGED, 47)                                     \
  XX(QORA_EVENT_OS_DOCK_MODE_CHANGED, 48)                                         \
  XX(QORA_EVENT_OEM_VARS_CHANGED, 49)                                             \
  XX(QORA_EVENT_QZT_VIRTUAL_SENSOR_CALIB_TABLE_CHANGED, 50)                       \
  XX(QORA_EVENT_QZT_VIRTUAL_SENSOR_POLLING_TABLE_CHANGED, 51)                     \
  XX(QORA_EVENT_QZT_VIRTUAL_SENSOR_RECALC_CHANGED, 52)                            \
  XX(QORA_EVENT_BATTERY_STATUS_CHANGED, 54)                                       \
  XX(QORA_EVENT_BATTERY_INFORMATION_CHANGED, 55)                                  \
  XX(QORA_EVENT_PLATFORM_BATTERY_STEADY_STATE_CHANGED, 56)                        \
  XX(QORA_EVENT_PLATFORM_POWER_SOURCE_CHANGED, 57)                                \
  XX(QORA_EVENT_CHARGER_TYPE_CHANGED, 59)                                         \
  XX(QORA_EVENT_PLATFORM_REST_OF_POWER_CHANGED, 60)                               \
  XX(QORA_EVENT_QZT_POWER_BOSS_CONDITIONS_TABLE_CHANGED, 63)                      \
  XX(QORA_EVENT_QZT_POWER_BOSS_ACTIONS_TABLE_CHANGED, 64)                         \
  XX(QORA_EVENT_QZT_POLICY_LOADED_UNLOADED, 65)                                   \
  XX(QORA_EVENT_QZT_POLICY_ACTIVITY_LOGGING_ENABLED, 66)                          \
  XX(QORA_EVENT_QZT_POLICY_ACTIVITY_LOGGING_DISABLED, 67)                         \
  XX(QORA_EVENT_QZT_PARTICIPANT_ACTIVITY_LOGGING_ENABLED, 68)                     \
  XX(QORA_EVENT_QZT_PARTICIPANT_ACTIVITY_LOGGING_DISABLED, 69)                    \
  XX(QORA_EVENT_QZT_PARTICIPANT_CONTROL_ACTION, 70)                               \
  XX(QORA_EVENT_MAX_BATTERY_POWER_CHANGED, 71)                                    \
  XX(QORA_EVENT_OS_POWERSCHEME_PERSONALITY_CHANGED, 72)                           \
  XX(QORA_EVENT_OS_MOBILE_NOTIFICATION, 73)                                       \
  XX(QORA_EVENT_EMERGENCY_CALL_MODE_TABLE_CHANGED, 74)                            \
  XX(QORA_EVENT_APP_LOADED, 75)                                                   \
  XX(QORA_EVENT_APP_UNLOADED, 76)                                                 \
  XX(QORA_EVENT_QZT_ADAPTIVE_PERFORMANCE_PARTICIPANT_CONDITION_TABLE_CHANGED, 77) \
  XX(QORA_EVENT_ACTION_LOADED, 78)                                                \
  XX(QORA_EVENT_ACTION_UNLOADED, 79)                                              \
  XX(QORA_EVENT_QZT_PID_ALGORITHM_TABLE_CHANGED, 80)                              \
  XX(QORA_EVENT_QZT_POWER_BOSS_MATH_TABLE_CHANGED, 81)                            \
  XX(QORA_EVENT_APP_UNLOADING, 82)                                                \
  XX(QORA_EVENT_QZT_ACTIVE_CONTROL_POINT_RELATIONSHIP_TABLE_CHANGED, 83)          \
  XX(QORA_EVENT_PARTICIPANT_UNREGISTER_COMPLETE, 84)                              \
  XX(QORA_EVENT_QZT_SUPPORTED_POLICIES_CHANGED, 85)                               \
  XX(QORA_EVENT_LF_UNLOADED, 86)                                                  \
  XX(QORA_EVENT_ENERGY_THRESHOLD_CROSSED, 91)                                     \
  XX(QORA_EVENT_QZT_POWER_SHARING_ALGORITHM_TABLE_CHANGED, 92)                    \
  XX(QORA_EVENT_QZT_WORKLOAD_HINT_CONFIGURATION_CHANGED, 93)                      \
  XX(QORA_EVENT_PRIMARY_PARTICIPANT_ARRIVED, 94)                                  \
  XX(QORA_EVENT_FAN_CAPABILITIES_CHANGED, 95)                                     \
  XX(QORA_EVENT_QZT_ALIVE_REQUEST, 96)                                            \
  XX(QORA_EVENT_OS_MIXED_REALITY_MODE_CHANGED, 97)                                \
  XX(QORA_EVENT_BATTERY_COUNT_NOTIFICATION, 98)                                   \
  XX(QORA_EVENT_OS_SCREEN_STATE_CHANGED, 99)                                      \
  XX(QORA_EVENT_OS_USER_PRESENCE_CHANGED, 100)                                    \
  XX(QORA_EVENT_BATTERY_HIGH_FREQUENCY_IMPEDANCE_CHANGED, 101)                    \
  XX(QORA_EVENT_BATTERY_NO_LOAD_VOLTAGE_CHANGED, 102)                             \
  XX(QORA_EVENT_BATTERY_STATE_OF_CHARGE_CHANGED, 103)                             \
  XX(QORA_EVENT_BATTERY_TEMPERATURE_CHANGED, 104)                                 \
  XX(QORA_EVENT_QZT_VOLTAGE_THRESHOLD_MATH_TABLE_CHANGED, 105)                    \
  XX(QORA_EVENT_OS_POWER_SLIDER_VALUE_CHANGED, 106)                               \
  XX(QORA_EVENT_WORKLOAD_CLASSIFICATION_CHANGED, 107)                             \
  XX(QORA_EVENT_QZT_POWER_SHARING_ALGORITHM_TABLE_2_CHANGED, 108)                 \
  XX(QORA_EVENT_OS_GAME_MODE_CHANGED, 109)                                        \
  XX(QORA_EVENT_SESSION_STATE_CHANGED, 110)                                       \
  XX(QORA_EVENT_SENSOR_USER_PRESENCE_CHANGED, 111)                                \
  XX(QORA_EVENT_PLATFORM_USER_PRESENCE_CHANGED, 122)                              \
  XX(QORA_EVENT_EXTERNAL_MONITOR_CONNECTION_STATE_CHANGED, 139)                   \
  XX(QORA_EVENT_BIOMETRIC_PRESENCE_SENSOR_INSTANCE_CHANGED, 142)                  \
  XX(QORA_EVENT_PARTICIPANT_CREATE_COMPLETE, 150)                                 \
  XX(QORA_EVENT_QZT_EPP_SENSITIVITY_HINT_CHANGED, 155)                            \
  XX(QORA_EVENT_OS_USER_INTERACTION_CHANGED, 156)                                 \
  XX(QORA_EVENT_FOREGROUND_BACKGROUND_RATIO_CHANGED, 158)                         \
  XX(QORA_EVENT_SENSOR_MODE_CHANGED, 159)                                         \
  XX(QORA_EVENT_USER_PRESENCE_CORRELATION_STATUS_CHANGED, 160)                    \
  XX(QORA_EVENT_DISPLAY_OFF, 161)                                                 \
  XX(QORA_EVENT_DISPLAY_ON, 162)                                                  \
  XX(QORA_EVENT_QZT_INTELLIGENT_THERMAL_MANAGEMENT_TABLE_CHANGED, 163)            \
  XX(QORA_EVENT_BIOMETRIC_PRESENCE_SENSOR_WAKE, 164)                              \
  XX(QORA_EVENT_ONLOOKER_SENSOR_STATUS_CHANGED, 165)                              \
  XX(QORA_EVENT_ONLOOKER_SENSOR_HUMAN_COUNT_CHANGED, 166)                         \
  XX(QORA_EVENT_BIOMETRIC_PRESENCE_SENSOR_DISTANCE_CHANGED, 167)                  \
  XX(QORA_EVENT_BIOMETRIC_PRESENCE_SENSOR_STATUS_CHANGED, 168)                    \
  XX(QORA_EVENT_APP_BROADCAST, 169)                                               \
  XX(QORA_EVENT_WINDOWS_LOW_POWER_MODE_ENTRY, 170)                                \
  XX(QORA_EVENT_WINDOWS_LOW_POWER_MODE_EXIT, 171)                                 \
  XX(QORA_EVENT_APP_BROADCAST_UNPRIVILEGED, 172)                                  \
  XX(QORA_EVENT_TPG_POWER_STATE_CHANGED, 173)                                     \
  XX(QORA_EVENT_COLLABORATION_CHANGED, 174)                                       \
  XX(QORA_EVENT_FAN_SPEED_THRESHOLD_CROSSED, 178)                                 \
  XX(QORA_EVENT_ACTION_UNLOAD_REQUEST, 179)                                       \
  XX(QORA_EVENT_TPG_TPP_LIMIT_CHANGED, 182)                                       \
  XX(QORA_EVENT_SOC_WORKLOADTYPE_CHANGED, 183)                                    \
  XX(QORA_EVENT_SOC_POWER_FLOOR_CHANGED, 184)                                     \
  XX(QORA_EVENT_PCIE_THROTTLE_REQUESTED, 185)                                     \
  XX(QORA_EVENT_PROCESS_LOAD_NOTIFICATION, 186)                                   \
  XX(QORA_EVENT_SYSTEM_IN_BAG, 187)                                               \
  XX(QORA_EVENT_IP_ALIGNMENT_STATE_CHANGED, 188)                                  \
  XX(QORA_EVENT_SENSOR_USER_PRESENCE_WITH_ENROLLMENT_CHANGED, 189)                \
  XX(QORA_EVENT_PLATFORM_USER_PRESENCE_WITH_ENROLLMENT_CHANGED, 190)              \
  XX(QORA_EVENT_FACE_ID_CAPABILITY_CHANGED, 191)                                  \
  XX(QORA_EVENT_IP_ALIGNMENT_STATUS, 192)                                         \
  XX(QORA_EVENT_SPLIT_RATIO_CHANGED, 193)                                         \
  XX(QORA_EVENT_RESERVED_TGP_CHANGED, 194)                                        \
  XX(QORA_EVENT_OPPORTUNISTIC_BOOST_MODE_CHANGED, 195)                            \
  XX(QORA_EVENT_LAST_HID_SOURCE_LOCATION_CHANGED, 196)                            \
  XX(QORA_EVENT_PROCESS_UNLOAD_NOTIFICATION, 197)                                 \
  XX(QORA_EVENT_SESSION_DISCONNECTED, 10000)

/* The host primitives this module executes or names: XX(name, id). The host's
 * catalogue is larger; ids missing here yield "NA". */
#define QORA_PRIMITIVE_MAP(XX)                \
  XX(GET_PARTICIPANT_TYPE, 139)               \
  XX(GET_TEMPERATURE_SUR, 290)                \
  XX(GET_DYNAMIC_BOOST_STATE_SUR, 802)        \
  XX(GET_PARTICIPANT_UTILIZATION_SUR, 804)    \
  XX(GET_TGP_MAX_AC_SUR, 806)                 \
  XX(GET_TPG_POWER_STATE_SUR, 808)            \
  XX(SET_NVAPI_ACTION_STATE_DISABLE, 809)     \
  XX(SET_DYNAMIC_BOOST_STATE_SUR, 811)        \
  XX(SET_NVAPI_ACTION_STATE_ENABLE, 812)      \
  XX(SET_TGP_MAX_AC_SUR, 814)                 \
  XX(GET_RAPL_ENERGY_GPU_SUR, 847)            \
  XX(GET_TGP_MIN_AC_SUR, 874)                 \
  XX(GET_TPG_TPP_LIMIT_AC_SUR, 875)           \
  XX(SET_TGP_MAX_CLEAR_SUR, 876)              \
  XX(SET_TGP_MIN_AC_SUR, 877)                 \
  XX(SET_TGP_MIN_CLEAR_SUR, 878)              \
  XX(SET_TPG_TPP_LIMIT_AC_SUR, 879)           \
  XX(SET_TPG_TPP_LIMIT_CLEAR_SUR, 880)        \
  XX(GET_AUTO_ENUM_LIST, 910)                 \
  XX(GET_RAPL_ENERGY_COUNTER_INFO_SUR, 938)   \
  XX(GET_TPG_TPP_LIMIT_DC_SUR, 939)           \
  XX(GET_TGP_MAX_DC_SUR, 940)                 \
  XX(GET_CPU_OPBOOST_ENABLE_AC_SUR, 1104)     \
  XX(GET_CPU_OPBOOST_ENABLE_DC_SUR, 1106)     \
  XX(GET_GPU_OPBOOST_ENABLE_AC_SUR, 1108)     \
  XX(GET_GPU_OPBOOST_ENABLE_DC_SUR, 1110)     \
  XX(GET_GPU_SPLIT_RATIO_AC_SUR, 1112)        \
  XX(GET_GPU_SPLIT_RATIO_ACTIVE_SUR, 1114)    \
  XX(GET_GPU_SPLIT_RATIO_DC_SUR, 1115)        \
  XX(GET_GPU_SPLIT_RATIO_MAX_AC_SUR, 1117)    \
  XX(GET_GPU_SPLIT_RATIO_MAX_DC_SUR, 1118)    \
  XX(GET_OPBOOST_MODE_SUR, 1120)              \
  XX(GET_POWER_LIMIT_SKU_MAX_AC_SUR, 1122)    \
  XX(GET_POWER_LIMIT_SKU_MIN_AC_SUR, 1124)    \
  XX(GET_RATED_POWER_LIMIT_AC_SUR, 1126)      \
  XX(GET_RATED_POWER_LIMIT_DC_SUR, 1128)      \
  XX(GET_RESERVED_TGP_SUR, 1130)              \
  XX(SET_CPU_OPBOOST_ENABLE_AC_SUR, 1132)     \
  XX(SET_CPU_OPBOOST_ENABLE_DC_SUR, 1134)     \
  XX(SET_GPU_OPBOOST_ENABLE_AC_SUR, 1136)     \
  XX(SET_GPU_OPBOOST_ENABLE_DC_SUR, 1138)     \
  XX(SET_GPU_SPLIT_RATIO_AC_SUR, 1140)        \
  XX(SET_GPU_SPLIT_RATIO_DC_SUR, 1141)        \
  XX(SET_GPU_SPLIT_RATIO_MAX_AC_SUR, 1143)    \
  XX(SET_GPU_SPLIT_RATIO_MAX_DC_SUR, 1144)    \
  XX(SET_TGP_MAX_DC_SUR, 1145)                \
  XX(SET_TPG_TPP_LIMIT_DC_SUR, 1146)          \
  XX(SET_CPU_OPBOOST_ENABLE_CLEAR_SUR, 1229)  \
  XX(SET_GPU_OPBOOST_ENABLE_CLEAR_SUR, 1231)  \
  XX(SET_GPU_SPLIT_RATIO_CLEAR_SUR, 1233)     \
  XX(SET_GPU_SPLIT_RATIO_MAX_CLEAR_SUR, 1235)

/* Domain types: XX(name, number), in ascending order of the auto-enumeration
 * name search. */
#define QORA_DOMAIN_TYPE_MAP(XX)          \
  XX(QORA_DOMAIN_TYPE_AHCI, 8)            \
  XX(QORA_DOMAIN_TYPE_ALL, 255)           \
  XX(QORA_DOMAIN_TYPE_AMBIENT, 22)        \
  XX(QORA_DOMAIN_TYPE_AUDIO, 13)          \
  XX(QORA_DOMAIN_TYPE_BATTERY, 12)        \
  XX(QORA_DOMAIN_TYPE_BATTERYCHARGER, 11) \
  XX(QORA_DOMAIN_TYPE_CAM2D, 27)          \
  XX(QORA_DOMAIN_TYPE_CHIPSET, 5)         \
  XX(QORA_DOMAIN_TYPE_DGFXCORE, 36)       \
  XX(QORA_DOMAIN_TYPE_DGFXMCP, 38)        \
  XX(QORA_DOMAIN_TYPE_DGFXMEM, 37)        \
  XX(QORA_DOMAIN_TYPE_DISPLAY, 10)        \
  XX(QORA_DOMAIN_TYPE_DSX, 30)            \
  XX(QORA_DOMAIN_TYPE_ETHERNET, 6)        \
  XX(QORA_DOMAIN_TYPE_FAN, 4)             \
  XX(QORA_DOMAIN_TYPE_GRAPHICS, 1)        \
  XX(QORA_DOMAIN_TYPE_INFRARED, 19)       \
  XX(QORA_DOMAIN_TYPE_INVALID, -1)        \
  XX(QORA_DOMAIN_TYPE_IPU, 47)            \
  XX(QORA_DOMAIN_TYPE_JURIX, 35)          \
  XX(QORA_DOMAIN_TYPE_KORAX, 44)          \
  XX(QORA_DOMAIN_TYPE_M2CNV, 33)          \
  XX(QORA_DOMAIN_TYPE_MANAGER, 250)       \
  XX(QORA_DOMAIN_TYPE_MEMORY, 2)          \
  XX(QORA_DOMAIN_TYPE_MULTIFUNCTION, 9)   \
  XX(QORA_DOMAIN_TYPE_NVME, 29)           \
  XX(QORA_DOMAIN_TYPE_OTHER, 14)          \
  XX(QORA_DOMAIN_TYPE_PCIE, 45)           \
  XX(QORA_DOMAIN_TYPE_POWER, 17)          \
  XX(QORA_DOMAIN_TYPE_PROCESSOR, 0)       \
  XX(QORA_DOMAIN_TYPE_RFEM, 32)           \
  XX(QORA_DOMAIN_TYPE_SOCCNV, 34)         \
  XX(QORA_DOMAIN_TYPE_TEMPERATURE, 3)     \
  XX(QORA_DOMAIN_TYPE_THERMISTOR, 18)     \
  XX(QORA_DOMAIN_TYPE_UBAT, 48)           \
  XX(QORA_DOMAIN_TYPE_VIRTUAL, 21)        \
  XX(QORA_DOMAIN_TYPE_VPU, 46)            \
  XX(QORA_DOMAIN_TYPE_WIRELESS, 7)        \
  XX(QORA_DOMAIN_TYPE_WWAN, 15)           \
  XX(QORA_DOMAIN_TYPE_WWANANALOG, 39)     \
  XX(QORA_DOMAIN_TYPE_WWANDIGITAL, 40)    \
  XX(QORA_DOMAIN_TYPE_WWANRFIM, 41)       \
  XX(QORA_DOMAIN_TYPE_ZDGFX2, 43)         \
  XX(QORA_DOMAIN_TYPE_ZDGFXCORE, 42)

/* The enums. In C++ each has the width of the field or argument it travels
 * in; in C an enum constant is an int, which holds every number here. */
#if defined(__cplusplus)
#define QORA_NUMBERS_ENUM(tag, type) enum tag : type
#else
/* The C form drops `type`, because C11 has no syntax for giving an enum an underlying type.
   QORA_NUMBERS_ENUM(QoraPrimitive, uint16_t) becomes `enum QoraPrimitive` here and `enum
   QoraPrimitive : uint16_t` in C++. A C compiler chooses the size of the enum object itself, so
   sizeof(enum QoraPrimitive) need not be 2: keep fixed-width integers in records shared between C
   and C++, and convert at the edge. C code must also write the `enum` keyword before the tag,
   since no typedef is made. The macro ends before the brace, so each use supplies its own body. */
#define QORA_NUMBERS_ENUM(tag, type) enum tag
#endif
/* Turns one two-field entry into one enumerator: XX(QORA_I_AGAIN, 102) becomes `QORA_I_AGAIN =
   102,`. The comma belongs here because the lists have no separators between entries; the one left
   after the last entry is legal in C11 and C++17. The macro's name is passed to a list without
   parentheses, so it expands only once the list has put it in place of XX. Since the number is
   always written out, gaps and the order of entries do not change a value: moving a line is
   harmless to the enum, while editing its number changes what goes over the interface. */
#define QORA_NUMBERS_ENUMERATOR(name, value) name = value,
/* The data type list has three fields per entry, and a macro must be called with as many arguments
   as it has parameters, so it needs its own expander. XX(QORA_DATA_GUID, 5, 16) becomes
   `QORA_DATA_GUID = 5,` and the 16 is dropped, as an enumerator holds one value only. Code that
   needs the minimum size has to expand QORA_DATA_TYPE_MAP with a three-parameter XX of its own,
   for example one that makes `case number: return minSize;`. Adding a fourth field to the list
   means changing this macro and each such expander together. */
#define QORA_NUMBERS_DATA_ENUMERATOR(name, value, minSize) name = value,

/* Signed and 32 bits wide to match the int32_t that operations return. A plain test for nonzero is
   not a test for failure: QORA_I_AGAIN is 102 and informational, while QORA_E_NOT_IMPLEMENTED is
   1000 and an error, so compare with 1000 to tell them apart. In C++ an enumerator converts to
   int32_t by itself, but the way back needs a cast. With the fixed type, that cast may yield a
   number that has no name here, so a switch over a received status needs a default branch. */
QORA_NUMBERS_ENUM(QoraStatus, int32_t){QORA_STATUS_MAP(QORA_NUMBERS_ENUMERATOR)};
/* Unsigned and 32 bits wide in C++. The numbers have holes, so they are not positions in the list:
   there are 35 entries but the highest number is 42, and a table indexed by data type needs 43
   slots, with the unnamed ones marked as such. Zero has no name, so a zero-initialised value is
   not a listed type and can be told from a real one. A minimum size of 0 in the list is different:
   QORA_DATA_STRING, number 8, is a valid type that just sets no lower limit on its buffer. */
QORA_NUMBERS_ENUM(QoraDataType, uint32_t){QORA_DATA_TYPE_MAP(QORA_NUMBERS_DATA_ENUMERATOR)};
/* Zero is QORA_EVENT_NONE, so a zero-initialised event reads as no event. The numbers have gaps up
   to 197 and then jump to 10000 for QORA_EVENT_SESSION_DISCONNECTED, which makes an array indexed
   by event wasteful; a switch expanded from the list suits them better. Such a switch also rejects
   two entries with one number as duplicate case labels, whereas the enum accepts equal values and
   rejects only a repeated name. A number means something only together with its vocabulary: 10000
   is also QORA_E_ABAT_ERRORS_RSVD among the status codes. */
QORA_NUMBERS_ENUM(QoraEvent, uint32_t){QORA_EVENT_MAP(QORA_NUMBERS_ENUMERATOR)};
/* The ids need more than a byte, the highest being 1235, and fit in 16 bits. In C++ an entry above
   65535 would not compile, while in C it would pass as an int, so a C++ build is what enforces the
   limit. Check the range of a wider integer before casting it in C++: 65675 keeps only its low 16
   bits and becomes 139, which is GET_PARTICIPANT_TYPE. These enumerators carry no QORA_ prefix and
   land in the scope that includes the header, so a new entry must not share a name with something
   else there. Zero names no primitive. */
QORA_NUMBERS_ENUM(QoraPrimitive, uint16_t){QORA_PRIMITIVE_MAP(QORA_NUMBERS_ENUMERATOR)};
/* Signed, because QORA_DOMAIN_TYPE_INVALID is -1. Keep the full width when storing a domain type:
   cut to an unsigned byte, -1 becomes 255, which is QORA_DOMAIN_TYPE_ALL, so "no domain" would
   turn into "all domains". Zero is no substitute for an unset value either, as it is
   QORA_DOMAIN_TYPE_PROCESSOR; a variable that starts without a domain has to be given -1
   explicitly. The list is sorted by name, not number, as in DGFXCORE 36, DGFXMCP 38, DGFXMEM 37,
   so put a new entry at its name's place; its explicit number keeps the other values unchanged. */
QORA_NUMBERS_ENUM(QoraDomainType, int32_t){QORA_DOMAIN_TYPE_MAP(QORA_NUMBERS_ENUMERATOR)};

#undef QORA_NUMBERS_ENUM
#undef QORA_NUMBERS_ENUMERATOR
#undef QORA_NUMBERS_DATA_ENUMERATOR

#endif /* QORA_NUMBERS_H */
