# The log the Windows build's kor_log_host wrote must be the kept one, CRLF
# line ends included, but for what changes from run to run and build to
# build: the milliseconds and the trace lines' source line numbers.
#
#   cmake -DWRITTEN=FILE -DKEPT=FILE -P check_windows_log.cmake
cmake_minimum_required(VERSION 3.25)
foreach(name WRITTEN KEPT)
  file(READ ${${name}} text HEX)
  if(NOT text MATCHES "0d0a")
    message(FATAL_ERROR "${${name}} has no CRLF line ends")
  endif()
  file(READ ${${name}} text)
  string(REGEX REPLACE "#[0-9]+\\]<[0-9]+ ms>" "#N]<T ms>" ${name}_text "${text}")
endforeach()
if(NOT WRITTEN_text STREQUAL KEPT_text)
  message(FATAL_ERROR "${WRITTEN} differs from ${KEPT} (beyond milliseconds and line numbers); "
                      "if the module's trace changed on purpose, copy the written log over the kept one")
endif()
