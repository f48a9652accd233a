# Cross-build for 64-bit Windows: clang 19 and lld 19 for the target
# x86_64-w64-windows-gnu, against the MinGW-w64 runtime and GCC's libstdc++
# as Debian packages them. What both flavours share. Not used on its own:
# mingw-w64-x86_64-win32.cmake and mingw-w64-x86_64-posix.cmake name the
# thread model (KOR_MINGW_THREAD_MODEL) and include this file.
#
# The two flavours differ in the C++ library's threads. The win32 one has no
# thread runtime, so a DLL built with it leaves its host process alone: no TLS
# callback of a thread library, no process-wide exception handler. GCC 12's
# win32 flavour also lacks std::thread and std::mutex; the posix one has them
# through winpthreads. The module is built with win32, the host side (host
# core, tests) with posix. Every program and DLL links its runtime statically
# (the root CMakeLists.txt, under MINGW), so none needs a MinGW DLL beside it.
#
# clang's driver would pick one of Debian's two libstdc++ folders by itself
# (12-win32 sorts last); the flavour's headers and libraries are named here
# instead (KOR_MINGW_CXX_OPTIONS, KOR_MINGW_LINK_OPTIONS), ahead of what the
# driver adds. The driver still links crtbegin.o
# and crtend.o of the folder it picked; the two flavours' copies hold the same
# code.
if(NOT KOR_MINGW_THREAD_MODEL MATCHES "^(win32|posix)$")
  message(FATAL_ERROR "KOR_MINGW_THREAD_MODEL must be win32 or posix; "
                      "use mingw-w64-x86_64-win32.cmake or mingw-w64-x86_64-posix.cmake")
endif()

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(KOR_MINGW_TRIPLE x86_64-w64-mingw32)
set(KOR_WINDOWS_TARGET x86_64-w64-windows-gnu)
find_program(CMAKE_C_COMPILER NAMES clang-19 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES clang++-19 REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-windres-19 REQUIRED)
set(CMAKE_C_COMPILER_TARGET ${KOR_WINDOWS_TARGET})
set(CMAKE_CXX_COMPILER_TARGET ${KOR_WINDOWS_TARGET})
set(CMAKE_ASM_COMPILER_TARGET ${KOR_WINDOWS_TARGET})
set(CMAKE_RC_FLAGS_INIT "--target=${KOR_WINDOWS_TARGET}")
# llvm-windres runs the resource script through clang; it finds clang beside
# itself, under LLVM's own folder.
# The tests read PE headers as GNU objdump prints them.
find_program(CMAKE_OBJDUMP NAMES ${KOR_MINGW_TRIPLE}-objdump REQUIRED)
find_program(CMAKE_OBJCOPY NAMES llvm-objcopy-19 REQUIRED)
find_program(CMAKE_NM NAMES llvm-nm-19 REQUIRED)
find_program(CMAKE_AR NAMES llvm-ar-19 REQUIRED)
find_program(CMAKE_RANLIB NAMES llvm-ranlib-19 REQUIRED)

file(GLOB KOR_MINGW_GCC_DIR LIST_DIRECTORIES true
     /usr/lib/gcc/${KOR_MINGW_TRIPLE}/*-${KOR_MINGW_THREAD_MODEL})
list(LENGTH KOR_MINGW_GCC_DIR _kor_count)
if(NOT _kor_count EQUAL 1 OR NOT EXISTS "${KOR_MINGW_GCC_DIR}/libstdc++.a")
  message(FATAL_ERROR "No single libstdc++ of the ${KOR_MINGW_THREAD_MODEL} thread model in "
                      "/usr/lib/gcc/${KOR_MINGW_TRIPLE} (found '${KOR_MINGW_GCC_DIR}'); "
                      "install g++-mingw-w64-x86-64-${KOR_MINGW_THREAD_MODEL}")
endif()
unset(_kor_count)
# Applied by the root CMakeLists.txt to every target, so that flags a build
# is given (CMAKE_CXX_FLAGS) cannot replace them.
#
# GCC built libstdc++ with emulated thread-local storage: the thread-local
# variables that its headers name (std::__once_callable and std::__once_call,
# behind std::call_once and std::async) exist only as __emutls_v.* objects.
# The project's own thread_local variables use the system's TLS, clang's
# default here: clang 19 writes CodeView for an emulated one that names a
# symbol it never defines. So only a unit that uses those two headers' calls
# is compiled with -femulated-tls (KOR_MINGW_EMULATED_TLS); a unit that
# needs it and lacks it fails to link.
set(_kor_cxx_include ${KOR_MINGW_GCC_DIR}/include/c++)
set(KOR_MINGW_CXX_OPTIONS -nostdinc++ "SHELL:-isystem ${_kor_cxx_include}"
    "SHELL:-isystem ${_kor_cxx_include}/${KOR_MINGW_TRIPLE}" "SHELL:-isystem ${_kor_cxx_include}/backward")
set(KOR_MINGW_EMULATED_TLS -femulated-tls)
set(KOR_MINGW_LINK_OPTIONS -fuse-ld=lld -L${KOR_MINGW_GCC_DIR})
# The posix flavour's libstdc++ calls winpthreads, which GCC's driver of that
# flavour links by itself and clang's only when asked.
# winpthreads' pthread_exit longjmps back to a _setjmp that GCC compiled
# without the guard, so no image of this flavour holds that target in a
# long-jump table: such an image claims none (-guard:cf,nolongjmp, which
# lld-link takes over the driver's -guard:cf,longjmp as the last one given;
# -Xlinker keeps its comma), rather than an empty one that a system
# enforcing the guard would hold the longjmp to.
if(KOR_MINGW_THREAD_MODEL STREQUAL "posix")
  list(APPEND KOR_MINGW_LINK_OPTIONS -pthread "SHELL:-Xlinker -Xlink=-guard:cf,nolongjmp")
endif()
unset(_kor_cxx_include)

# The main source's path in the CodeView: clang's driver names the main file
# by its bare name, and clang joins it to its folder with a backslash when the
# object's name is relative (tools/qora-host\main.cpp, beside
# tools/qora-host/main.cpp for the same file elsewhere in the PDB). Given the
# source's whole path instead, which -ffile-prefix-map then maps, every path
# in the PDBs keeps one separator.
foreach(_kor_lang C CXX)
  set(CMAKE_${_kor_lang}_COMPILE_OBJECT
      "<CMAKE_${_kor_lang}_COMPILER> <DEFINES> <INCLUDES> <FLAGS> -Xclang -main-file-name -Xclang <SOURCE> -o <OBJECT> -c <SOURCE>")
endforeach()
unset(_kor_lang)

# Every compile and link runs in an environment of the build's own, not the
# builder's (cmake/toolchain-env.sh says what it keeps out), so that no
# builder's setting reaches a byte of the programs or their PDBs.
set_property(GLOBAL PROPERTY RULE_LAUNCH_COMPILE "/bin/sh \"${CMAKE_CURRENT_LIST_DIR}/toolchain-env.sh\"")
set_property(GLOBAL PROPERTY RULE_LAUNCH_LINK "/bin/sh \"${CMAKE_CURRENT_LIST_DIR}/toolchain-env.sh\"")

# Headers and libraries come from the MinGW sysroot only; programs (the build's
# own tools) from the host.
set(CMAKE_FIND_ROOT_PATH /usr/${KOR_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
