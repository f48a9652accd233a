# Copies qora-host away from its build tree and checks which module the copy
# loads by default: the one beside it first, then the one where the build
# puts it relative to the executable, and a clear refusal when neither is
# there.
#
#   cmake -DQORA_HOST=exe -DMODULE=lib -DFROM_TOOL=relative-dir -DFOLDER=dir -P relocated.cmake
cmake_minimum_required(VERSION 3.25)

get_filename_component(module_name "${MODULE}" NAME)
get_filename_component(tool_name "${QORA_HOST}" NAME)
set(problems)

# Runs the copy at `exe`; requires exit status `exit` and `text` on the
# stream that carries it.
function(expect_run exe exit text)
  execute_process(COMMAND "${exe}" --color never --quiet run "${FOLDER}/one.qs"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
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
execute_process(COMMAND "${tree}/${tool_name}" --color never run "${FOLDER}/one.qs" OUTPUT_VARIABLE out)
if(NOT out MATCHES "^loaded ${module_dir}/${module_name}\n")
  list(APPEND problems "the copied tree did not load ${module_dir}/${module_name}:\n${out}")
endif()

# An installed layout: the module beside the executable wins.
set(beside "${FOLDER}/beside")
file(COPY "${QORA_HOST}" "${MODULE}" DESTINATION "${beside}")
execute_process(COMMAND "${beside}/${tool_name}" --color never run "${FOLDER}/one.qs" OUTPUT_VARIABLE out)
if(NOT out MATCHES "^loaded ${beside}/${module_name}\n")
  list(APPEND problems "the copy beside its module did not load ${beside}/${module_name}:\n${out}")
endif()

# Alone: neither place holds the module.
set(alone "${FOLDER}/alone/bin")
file(COPY "${QORA_HOST}" DESTINATION "${alone}")
cmake_path(ABSOLUTE_PATH FROM_TOOL BASE_DIRECTORY "${alone}" NORMALIZE OUTPUT_VARIABLE alone_dir)
string(REGEX REPLACE "/$" "" alone_dir "${alone_dir}")
string(REGEX REPLACE "([][+.*()^$?|\\\\])" "\\\\\\1" wanted
       "qora-host: cannot load the action module: none at ${alone}/${module_name} (beside qora-host) nor at ${alone_dir}/${module_name} (where the build puts it): name one with --module PATH")
expect_run("${alone}/${tool_name}" 3 "^${wanted}\n$")

if(problems)
  message(FATAL_ERROR "${problems}")
endif()
