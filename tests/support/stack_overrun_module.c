/* A DLL built as the module is (stack protection with the image's own guard,
   Sources/win/kor_pe_guard.S) whose one export overruns a protected frame:
   it copies `count` bytes into an 8-byte local array. */
#include <stddef.h>

__declspec(dllexport) int OverrunFrame(const char* bytes, size_t count);
__declspec(dllexport) int OverrunFrame(const char* bytes, size_t count) {
  volatile char local[8];
  for (size_t i = 0; i < count; ++i) local[i] = bytes[i];
  return local[0];
}
