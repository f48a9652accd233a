# 64-bit Windows, libstdc++ of the posix thread model: the host side
# (host core, GoogleTest, the tests), which needs std::thread and std::mutex.
# Programs built here run under Wine through cmake/wine-run.sh (ctest and
# gtest discovery both use it).
set(KOR_MINGW_THREAD_MODEL posix)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-x86_64.cmake)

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
