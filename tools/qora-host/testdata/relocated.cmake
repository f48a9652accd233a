# Copies qora-host away from its build tree and checks which module the copy
# loads by default: the one beside it first, then the one where the build
# puts it relative to the executable, and a clear refusal when neither is
# there, which names the build's place only where that folder exists.
#
#   cmake -DQORA_HOST=exe -DMODULE=lib -DFROM_TOOL=relative-dir -DFOLDER=dir [-DRUNNER=cmd]
#         -P relocated.cmake
#
# RUNNER, a list, runs the copies (Wine for a Windows build). Those name the
# paths they print as Windows does: on the drive Z: that holds the Unix root,
# with backslashes; their line ends are CRLF.
cmake_minimum_required(VERSION 3.25)

get_filename_component(module_name "${MODULE}" NAME)
get_filename_component(tool_name "${QORA_HOST}" NAME)
set(problems)

# `path` as the copies print it, as a regular expression that matches it
# alone.
function(printed_path out path)
  if(RUNNER)
    string(REPLACE "/" "\\" path "Z:${path}")
  endif()
  string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Runs the copy at `exe` with the further arguments; sets out, err (with LF
# line ends) and rc.
macro(run_copy exe)
  execute_process(COMMAND ${RUNNER} "${exe}" --color never ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r\n" "\n" out "${out}")
  string(REPLACE "\r\n" "\n" err "${err}")
endmacro()

# Runs the copy at `exe`; requires exit status `exit` and `text` on the
# stream that carries it.
function(expect_run exe exit text)
  run_copy("${exe}" --quiet run "${FOLDER}/one.qs")
  if(NOT rc STREQUAL exit OR NOT "${out}${err}" MATCHES "${text}")
    set(problems "${problems}\n${exe}: exit status ${rc}, expected ${exit} and [${text}]:\n${out}${err}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE "${FOLDER}")
file(WRITE "${FOLDER}/one.qs" "create\nexpect status QORA_OK\n")

# A copied build tree: the module where the build puts it.
set(tree "${FOLDER}/tree/tools/qora-host")
cmake_path(ABSOLUTE_PATH FROM_TOOL BASE_DIRECTORY "${tree}" NORMALIZE OUTPUT_VARIABLE module_dir)
string(REGEX REPLACE "/$" "" module_dir "${module_dir}")
file(COPY "${QORA_HOST}" DESTINATION "${tree}")
file(COPY "${MODULE}" DESTINATION "${module_dir}")
expect_run("${tree}/${tool_name}" 0 "^PASS: 1 expectation met, 0 violations\n$")
run_copy("${tree}/${tool_name}" run "${FOLDER}/one.qs")
printed_path(wanted "${module_dir}/${module_name}")
if(NOT out MATCHES "^loaded ${wanted}\n")
  list(APPEND problems "the copied tree did not load ${module_dir}/${module_name}:\n${out}")
endif()

# An installed layout: the module beside the executable wins.
set(beside "${FOLDER}/beside")
file(COPY "${QORA_HOST}" "${MODULE}" DESTINATION "${beside}")
run_copy("${beside}/${tool_name}" run "${FOLDER}/one.qs")
printed_path(wanted "${beside}/${module_name}")
if(NOT out MATCHES "^loaded ${wanted}\n")
  list(APPEND problems "the copy beside its module did not load ${beside}/${module_name}:\n${out}")
endif()

# Alone, as in an unpacked package without its DLL: no build folder either,
# so only the folder beside the executable is named.
set(alone "${FOLDER}/alone/bin")
file(COPY "${QORA_HOST}" DESTINATION "${alone}")
printed_path(beside_alone "${alone}/${module_name}")
expect_run("${alone}/${tool_name}" 3
           "^qora-host: cannot load the action module: none at ${beside_alone} \\(beside qora-host\\): name one with --module PATH\n$")

# A copied build tree that lacks the module: both places are named.
set(bare "${FOLDER}/bare/tools/qora-host")
file(COPY "${QORA_HOST}" DESTINATION "${bare}")
cmake_path(ABSOLUTE_PATH FROM_TOOL BASE_DIRECTORY "${bare}" NORMALIZE OUTPUT_VARIABLE bare_dir)
string(REGEX REPLACE "/$" "" bare_dir "${bare_dir}")
file(MAKE_DIRECTORY "${bare_dir}")
printed_path(beside_bare "${bare}/${module_name}")
printed_path(built_bare "${bare_dir}/${module_name}")
expect_run("${bare}/${tool_name}" 3
           "^qora-host: cannot load the action module: none at ${beside_bare} \\(beside qora-host\\) nor at ${built_bare} \\(where the build puts it\\): name one with --module PATH\n$")

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
