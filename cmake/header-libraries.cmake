# CLI11 and nlohmann-json for the Windows cross build. Both are header-only
# and installed for the build machine (Debian's libcli11-dev and
# nlohmann-json3-dev), outside the MinGW sysroot that the cross build
# searches. Their own package files would add /usr/include to the include
# path, which holds the build machine's C library; so only their folders are
# copied into the build tree, and these targets name that copy.
include_guard(GLOBAL)

set(KOR_HEADER_LIBRARIES_DIR ${CMAKE_BINARY_DIR}/header-libraries)
foreach(entry IN ITEMS "CLI11::CLI11|CLI|CLI.hpp" "nlohmann_json::nlohmann_json|nlohmann|json.hpp")
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 target)
  list(GET entry 1 folder)
  list(GET entry 2 header)
  string(MAKE_C_IDENTIFIER "KOR_${folder}_INCLUDE_DIR" variable)
  find_path(${variable} ${folder}/${header} PATHS /usr/include /usr/local/include NO_CMAKE_FIND_ROOT_PATH
            NO_DEFAULT_PATH)
  if(NOT ${variable})
    message(FATAL_ERROR "${folder}/${header} is not installed for the build machine (needed by ${target})")
  endif()
  file(COPY ${${variable}}/${folder} DESTINATION ${KOR_HEADER_LIBRARIES_DIR})
  # The copy's path as the compiler records it (the root CMakeLists.txt maps
  # the build folder), and the installed folder it came from.
  set_property(GLOBAL APPEND PROPERTY KOR_HEADER_LIBRARY_ORIGINS
               "/kor_nvapi-build/header-libraries/${folder}=${${variable}}/${folder}")
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${KOR_HEADER_LIBRARIES_DIR}
                                             INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${KOR_HEADER_LIBRARIES_DIR})
endforeach()
