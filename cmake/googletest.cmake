# GoogleTest for the suite, in one place for every build.
#
# Native builds use the installed package. The Windows cross build compiles
# Debian's GoogleTest sources (package googletest) with the cross compiler,
# linked statically into each test program like everything else there.
# Either way GTest::gtest, GTest::gtest_main, GTest::gmock and
# GTest::gmock_main exist afterwards, find_package(GTest) succeeds, and
# GoogleTest's CMake module (gtest_discover_tests, gtest_add_tests) is loaded.
include_guard(GLOBAL)

if(CMAKE_CROSSCOMPILING AND WIN32)
  set(KOR_GOOGLETEST_SOURCE_DIR /usr/src/googletest CACHE PATH
      "GoogleTest sources that the Windows cross build compiles")
  if(NOT EXISTS "${KOR_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR "No GoogleTest sources in ${KOR_GOOGLETEST_SOURCE_DIR}: "
                        "install the googletest package or set KOR_GOOGLETEST_SOURCE_DIR")
  endif()
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(BUILD_SHARED_LIBS OFF)
  # GoogleTest brings its own warning flags; ours (-Wconversion and friends)
  # would only bury the project's warnings under the library's.
  # Nor are its warnings errors: they are not the project's to mend. It keeps
  # the options that choose the thread model's C++ library.
  get_directory_property(_kor_compile_options COMPILE_OPTIONS)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:CXX>:${KOR_MINGW_CXX_OPTIONS}>")
  set(_kor_warning_as_error ${CMAKE_COMPILE_WARNING_AS_ERROR})
  set(CMAKE_COMPILE_WARNING_AS_ERROR OFF)
  add_subdirectory("${KOR_GOOGLETEST_SOURCE_DIR}" "${CMAKE_BINARY_DIR}/googletest"
                   EXCLUDE_FROM_ALL SYSTEM)
  set(CMAKE_COMPILE_WARNING_AS_ERROR ${_kor_warning_as_error})
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${_kor_compile_options}")
  unset(_kor_compile_options)
  unset(_kor_warning_as_error)
  # A later find_package(GTest), wherever it is, finds these targets instead
  # of searching the cross sysroot, which has no GoogleTest.
  get_directory_property(_kor_gtest_version DIRECTORY "${KOR_GOOGLETEST_SOURCE_DIR}"
                         DEFINITION GOOGLETEST_VERSION)
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config.cmake"
       "# GTest:: targets come from cmake/googletest.cmake.\n")
  file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/gtest-config-version.cmake"
       "set(PACKAGE_VERSION \"${_kor_gtest_version}\")\n"
       "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n")
  unset(_kor_gtest_version)

  # The test programs run under Wine (CMAKE_CROSSCOMPILING_EMULATOR). Their
  # tests are listed when ctest starts rather than after each link, so that
  # linking never waits on Wine, and the build makes the Wine prefix once,
  # before any test program needs it.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_custom_target(kor_wine_prefix ALL
                      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --prepare
                      COMMENT "Preparing the Wine prefix for the tests"
                      VERBATIM)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

foreach(_kor_gtest_target gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${_kor_gtest_target})
    message(FATAL_ERROR "GoogleTest provides no GTest::${_kor_gtest_target}")
  endif()
endforeach()
unset(_kor_gtest_target)

include(GoogleTest)
