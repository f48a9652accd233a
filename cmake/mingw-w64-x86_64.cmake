# Cross-build for 64-bit Windows with MinGW-w64; programs built here run under
# Wine through cmake/wine-run.sh (ctest and gtest discovery both use it).
#
# The posix flavour of the compilers is used because its C++ library has
# std::thread and std::mutex, which the win32 flavour of GCC 12 lacks; the
# tools and tests need them. Everything is linked statically (the root
# CMakeLists.txt, under MINGW), so no MinGW runtime DLL has to be found at run
# time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KOR_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KOR_MINGW_TRIPLE}-gcc-posix ${KOR_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOR_MINGW_TRIPLE}-g++-posix ${KOR_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOR_MINGW_TRIPLE}-windres REQUIRED)

# Headers and libraries come from the MinGW sysroot only; programs (the build's
# own tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One Wine prefix per build tree, kept in the temporary folder (it is several
# hundred megabytes) and made on first use by the wrapper.
if(DEFINED ENV{TMPDIR} AND IS_DIRECTORY "$ENV{TMPDIR}")
  set(_kor_tmp "$ENV{TMPDIR}")
else()
  set(_kor_tmp /tmp)
endif()
string(MD5 _kor_tree_hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_kor_tree_hash}" 0 12 _kor_tree_hash)
set(KOR_WINEPREFIX "${_kor_tmp}/kor_nvapi-wine-${_kor_tree_hash}")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/wine-run.sh;${KOR_WINEPREFIX}")
unset(_kor_tmp)
unset(_kor_tree_hash)
