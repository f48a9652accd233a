# The module DLL from a build of its own, with the toolchain file
# KOR_MODULE_TOOLCHAIN_FILE, for a cross build whose other targets need a
# different toolchain (the Windows build: the DLL with the win32 thread model,
# the host side with posix; see cmake/mingw-w64-x86_64.cmake).
#
# The sub-build is this project again with only the vocabulary and Sources/,
# in <build>/module. It runs on every build of this tree (a no-op when nothing
# changed), so that edits to the module reach the DLL. Here the DLL is the
# imported target kor_nvapi: $<TARGET_FILE:kor_nvapi> is its path, and a
# target that depends on kor_nvapi waits for the sub-build. The checked build
# kor_nvapi_checked comes from the same sub-build.
include(ExternalProject)

set(KOR_MODULE_BINARY_DIR ${PROJECT_BINARY_DIR}/module)
set(KOR_MODULE_FILE ${KOR_MODULE_BINARY_DIR}/Sources/kor_nvapi.dll)
set(KOR_MODULE_CHECKED_FILE ${KOR_MODULE_BINARY_DIR}/Sources/kor_nvapi_checked.dll)

ExternalProject_Add(kor_module_build
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${KOR_MODULE_BINARY_DIR}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${KOR_MODULE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DCMAKE_CXX_FLAGS=${CMAKE_CXX_FLAGS}
    -DCMAKE_COMPILE_WARNING_AS_ERROR=${CMAKE_COMPILE_WARNING_AS_ERROR}
    -DKOR_BUILD_TESTS=OFF
    -DKOR_BUILD_TOOLS=OFF
    -DKOR_BUILD_BENCH=OFF
    -DKOR_BUILD_FUZZ=OFF
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON
  BUILD_BYPRODUCTS ${KOR_MODULE_FILE} ${KOR_MODULE_CHECKED_FILE})

add_library(kor_nvapi MODULE IMPORTED GLOBAL)
set_target_properties(kor_nvapi PROPERTIES IMPORTED_LOCATION ${KOR_MODULE_FILE})
add_dependencies(kor_nvapi kor_module_build)

add_library(kor_nvapi_checked MODULE IMPORTED GLOBAL)
set_target_properties(kor_nvapi_checked PROPERTIES IMPORTED_LOCATION ${KOR_MODULE_CHECKED_FILE})
add_dependencies(kor_nvapi_checked kor_module_build)
