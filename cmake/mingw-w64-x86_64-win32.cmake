# 64-bit Windows, libstdc++ of the win32 thread model: the module DLL.
set(KOR_MINGW_THREAD_MODEL win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)
