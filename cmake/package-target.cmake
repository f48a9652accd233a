# The target kor_package: the Windows release package at KOR_PACKAGE_FILE,
# made by cmake/package.cmake from the module DLL of the sub-build (and its
# checked build, when the build makes one), the simulator qora-host.exe of this build (when this build has the tools), the
# public headers, the example, the scenarios, the integrators' guide and the
# package's README.txt.
#
# The package is made anew on every build of the target: it may be signed
# (KOR_SIGN_* in the environment, read when it is made), and a rebuild must
# never keep a package made with other settings.
# Debian's own Python: the package's scripts read PE files with its pefile
# (python3-pefile).
find_program(KOR_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
find_program(KOR_PDBUTIL llvm-pdbutil-19 REQUIRED)

set(KOR_PACKAGE_README ${PROJECT_BINARY_DIR}/package-readme/README.txt)
set(KOR_README_TITLE "kor_nvapi ${PROJECT_VERSION} for 64-bit Windows")
string(LENGTH "${KOR_README_TITLE}" kor_title_length)
string(REPEAT "=" ${kor_title_length} KOR_README_RULE)
configure_file(${PROJECT_SOURCE_DIR}/packaging/README.txt.in ${KOR_PACKAGE_README} @ONLY)

set(kor_package_depends kor_nvapi)
if(TARGET kor_nvapi_checked)
  list(APPEND kor_package_depends kor_nvapi_checked)
endif()
if(TARGET qora-host)
  list(APPEND kor_package_depends qora-host)
endif()

# The header-only libraries the build compiled from a copy: where each copy
# came from (cmake/header-libraries.cmake), for the notices.
set(KOR_PACKAGE_ORIGINS ${PROJECT_BINARY_DIR}/package-origins.txt)
get_property(kor_origins GLOBAL PROPERTY KOR_HEADER_LIBRARY_ORIGINS)
list(JOIN kor_origins "\n" kor_origins)
file(CONFIGURE OUTPUT ${KOR_PACKAGE_ORIGINS} CONTENT "${kor_origins}\n")

file(GLOB kor_package_scenarios CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/scenarios/*.qs)
list(JOIN KOR_PUBLIC_HEADERS "|" kor_package_headers)
list(JOIN kor_package_scenarios "|" kor_package_scenario_list)

# The inputs, kept in one script so that a test can make the package again
# elsewhere (signed, for instance): cmake -DPACKAGE=<zip> -P make-package.cmake.
set(KOR_PACKAGE_SCRIPT ${PROJECT_BINARY_DIR}/make-package.cmake)
file(GENERATE OUTPUT ${KOR_PACKAGE_SCRIPT} CONTENT
"set(SOURCE_DIR [==[${PROJECT_SOURCE_DIR}]==])
set(OBJCOPY [==[${CMAKE_OBJCOPY}]==])
set(PDBUTIL [==[${KOR_PDBUTIL}]==])
set(PYTHON [==[${KOR_DEBIAN_PYTHON}]==])
set(VERSION [==[${PROJECT_VERSION}]==])
set(ORIGINS [==[${KOR_PACKAGE_ORIGINS}]==])
set(MODULE [==[$<TARGET_FILE:kor_nvapi>]==])
set(CHECKED [==[$<$<TARGET_EXISTS:kor_nvapi_checked>:$<TARGET_FILE:kor_nvapi_checked>>]==])
set(HOST [==[$<$<TARGET_EXISTS:qora-host>:$<TARGET_FILE:qora-host>>]==])
set(HEADERS [==[${kor_package_headers}]==])
set(EXAMPLE [==[${PROJECT_SOURCE_DIR}/examples/minimal_host.c]==])
set(SCENARIOS [==[${kor_package_scenario_list}]==])
set(GUIDE [==[${PROJECT_SOURCE_DIR}/docs/integrators.md]==])
set(README [==[${KOR_PACKAGE_README}]==])
if(NOT PACKAGE)
  set(PACKAGE [==[${KOR_PACKAGE_FILE}]==])
endif()
include([==[${PROJECT_SOURCE_DIR}/cmake/package.cmake]==])
")

add_custom_target(kor_package ALL
  COMMAND ${CMAKE_COMMAND} -P ${KOR_PACKAGE_SCRIPT}
  BYPRODUCTS ${KOR_PACKAGE_FILE}
  COMMENT "Packaging ${KOR_PACKAGE_NAME}.zip"
  VERBATIM)
add_dependencies(kor_package ${kor_package_depends})
