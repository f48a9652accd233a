# Cross-build for 64-bit Windows with MinGW-w64: what both flavours of the
# compilers share. Not used on its own: mingw-w64-x86_64-win32.cmake and
# mingw-w64-x86_64-posix.cmake name the thread model (KOR_MINGW_THREAD_MODEL)
# and include this file.
#
# The two flavours differ in the C++ library's threads. The win32 one has no
# thread runtime, so a DLL built with it leaves its host process alone: no TLS
# callback of a thread library, no process-wide exception handler. GCC 12's
# win32 flavour also lacks std::thread and std::mutex; the posix one has them
# through winpthreads. The module is built with win32, the host side (host
# core, tests) with posix. Every program and DLL links its runtime statically
# (the root CMakeLists.txt, under MINGW), so none needs a MinGW DLL beside it.
if(NOT KOR_MINGW_THREAD_MODEL MATCHES "^(win32|posix)$")
  message(FATAL_ERROR "KOR_MINGW_THREAD_MODEL must be win32 or posix; "
                      "use mingw-w64-x86_64-win32.cmake or mingw-w64-x86_64-posix.cmake")
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KOR_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KOR_MINGW_TRIPLE}-gcc-${KOR_MINGW_THREAD_MODEL} REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KOR_MINGW_TRIPLE}-g++-${KOR_MINGW_THREAD_MODEL} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KOR_MINGW_TRIPLE}-windres REQUIRED)

# Headers and libraries come from the MinGW sysroot only; programs (the build's
# own tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
