# Checks that the module's dynamic symbol table defines GetActionInterface
# and nothing else.
#
#   cmake -DNM=<nm> -DMODULE=<libkor_nvapi.so> -P check_exports.cmake
execute_process(COMMAND ${NM} -D --defined-only ${MODULE}
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(defined "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) (.+)$")
    list(APPEND defined "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
  endif()
endforeach()
message(STATUS "defined dynamic symbols of ${MODULE}: ${defined}")
if(NOT defined STREQUAL "GetActionInterface (T)")
  message(FATAL_ERROR "expected exactly GetActionInterface (T), found: ${defined}")
endif()
