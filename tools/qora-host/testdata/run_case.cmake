# Runs one command line and checks its exit status and what it printed:
#
#   cmake -DNAME=case -DEXIT=N [-DSTDOUT=TEXT] [-DSTDERR=TEXT]
#         [-DSTDOUT_MATCHES=REGEX] [-DSTDERR_MATCHES=REGEX]
#         [-DINPUT=FILE | -DINPUT_TEXT=TEXT] [-DTWICE=ON]
#         [-DLINES_PREFIX=PREFIX -DLINES_FILE=FILE] [-DCRLF=ON]
#         -P run_case.cmake -- PROGRAM ARGS...
#
# TEXT must equal the whole stream without its last newline. INPUT_TEXT is
# written to NAME.stdin in the working folder and fed to standard input.
# TWICE runs the command a second time and requires the same standard output,
# byte for byte. LINES_FILE holds, in order, every line of standard output
# that begins with PREFIX, and nothing else. CRLF requires every line of both
# streams to end in CRLF, as a Windows console program's do; the checks above
# then see LF.
cmake_minimum_required(VERSION 3.25)

set(command)
set(seen FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE ${last})
  if(seen)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(seen TRUE)
  endif()
endforeach()
if(NOT command)
  message(FATAL_ERROR "run_case.cmake: no command after --")
endif()

if(DEFINED INPUT_TEXT)
  set(INPUT "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.stdin")
  file(WRITE "${INPUT}" "${INPUT_TEXT}")
endif()
set(input_args)
if(DEFINED INPUT)
  set(input_args INPUT_FILE "${INPUT}")
endif()

set(problems)
function(run_once out_var err_var rc_var)
  if(CRLF)
    # Through files, read twice: as bytes to see the line ends, and as text,
    # which has them as LF already (so have the output variables).
    execute_process(COMMAND ${command} ${input_args} RESULT_VARIABLE rc
                    OUTPUT_FILE "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.out"
                    ERROR_FILE "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.err")
    foreach(stream IN ITEMS out err)
      file(READ "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.${stream}" bytes HEX)
      string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
      string(REPLACE "0d 0a " "" bytes "${bytes}")
      if(" ${bytes}" MATCHES " (0a|0d) ")
        list(APPEND problems "std${stream} has a line that does not end in CRLF")
      endif()
      file(READ "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.${stream}" ${stream})
    endforeach()
    set(problems "${problems}" PARENT_SCOPE)
  else()
    execute_process(COMMAND ${command} ${input_args}
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  endif()
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

run_once(out err rc)
if(NOT rc STREQUAL EXIT)
  list(APPEND problems "exit status ${rc}, expected ${EXIT}")
endif()
foreach(stream IN ITEMS STDOUT STDERR)
  if(stream STREQUAL "STDOUT")
    set(text "${out}")
  else()
    set(text "${err}")
  endif()
  string(REGEX REPLACE "\n$" "" trimmed "${text}")
  if(DEFINED ${stream} AND NOT trimmed STREQUAL "${${stream}}")
    list(APPEND problems "${stream} is not\n[${${stream}}]")
  endif()
  if(DEFINED ${stream}_MATCHES AND NOT text MATCHES "${${stream}_MATCHES}")
    list(APPEND problems "${stream} does not match\n[${${stream}_MATCHES}]")
  endif()
endforeach()
if(DEFINED LINES_PREFIX)
  file(STRINGS "${LINES_FILE}" wanted)
  string(REPLACE ";" "\\;" escaped "${out}")
  string(REPLACE "\n" ";" printed "${escaped}")
  set(found)
  string(LENGTH "${LINES_PREFIX}" prefix_length)
  foreach(line IN LISTS printed)
    string(SUBSTRING "${line}" 0 ${prefix_length} start)
    if(start STREQUAL LINES_PREFIX)
      list(APPEND found "${line}")
    endif()
  endforeach()
  if(NOT found STREQUAL wanted)
    string(JOIN "\n" found_text ${found})
    list(APPEND problems "the lines beginning '${LINES_PREFIX}' are not those of ${LINES_FILE}:\n${found_text}")
  endif()
endif()
if(TWICE)
  run_once(again ignored ignored_rc)
  if(NOT again STREQUAL out)
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.first" "${out}")
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/${NAME}.second" "${again}")
    list(APPEND problems "the second run printed something else (see ${NAME}.first and ${NAME}.second)")
  endif()
endif()

if(problems)
  string(JOIN "\n" report ${problems})
  message(FATAL_ERROR "${report}\n--- command: ${command}\n--- exit status: ${rc}\n--- stdout:\n${out}\n--- stderr:\n${err}")
endif()
