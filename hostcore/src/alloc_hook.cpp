// The heap and formatter replacements behind qora/alloc_hook.h.
//
// No C library header that declares malloc or snprintf is included here, so
// that the definitions below are the only ones this unit sees; they carry the
// C library's noexcept qualification to match its declarations
// wherever those are visible.
#include "qora/alloc_hook.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qora/alloc_scope.h"

#if defined(_WIN32) || defined(QORA_ALLOC_HOOK_DISABLED) || defined(__SANITIZE_ADDRESS__) || \
    defined(__SANITIZE_THREAD__)
#define QORA_ALLOC_HOOK_ON 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QORA_ALLOC_HOOK_ON 0
#endif
#endif

#if !defined(QORA_ALLOC_HOOK_ON)
#include <dlfcn.h>  // also brings <features.h>, which says whether this is glibc
#include <link.h>
#if defined(__GLIBC__)
#define QORA_ALLOC_HOOK_ON 1
#else
#define QORA_ALLOC_HOOK_ON 0
#endif
#endif

namespace qora::alloc {
namespace {

std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_failed{0};
std::atomic<uint64_t> g_frees{0};
std::atomic<uint64_t> g_succeeded{0};
std::atomic<uint64_t> g_formats{0};
std::atomic<uint64_t> g_failAt{0};  // index (1-based, in g_allocations) that fails; 0 = none
std::atomic<uint64_t> g_failFrom{0};  // first index (1-based) of a failing run; 0 = none
std::atomic<bool> g_failAll{false};

}  // namespace

bool Available() { return QORA_ALLOC_HOOK_ON != 0; }

void Reset() {
  g_failAll.store(false);
  g_failAt.store(0);
  g_failFrom.store(0);
  g_allocations.store(0);
  g_failed.store(0);
  g_frees.store(0);
  g_succeeded.store(0);
  g_formats.store(0);
}

uint64_t Allocations() { return g_allocations.load(); }
uint64_t FailedAllocations() { return g_failed.load(); }
uint64_t Frees() { return g_frees.load(); }
int64_t Live() { return int64_t(g_succeeded.load()) - int64_t(g_frees.load()); }
uint64_t Formats() { return g_formats.load(); }

void FailNth(uint64_t n) { g_failAt.store(n == 0 ? 0 : g_allocations.load() + n); }
void FailFrom(uint64_t n) { g_failFrom.store(n == 0 ? 0 : g_allocations.load() + n); }
void FailAll(bool on) { g_failAll.store(on); }

#if QORA_ALLOC_HOOK_ON
namespace {

// True when this module allocation is to fail; counts it either way.
bool CountAllocation() {
  const uint64_t index = g_allocations.fetch_add(1) + 1;
  const uint64_t from = g_failFrom.load();
  if (g_failAll.load() || index == g_failAt.load() || (from != 0 && index >= from)) {
    g_failed.fetch_add(1);
    return true;
  }
  return false;
}

void* Counted(void* block) {
  if (block != nullptr) g_succeeded.fetch_add(1);
  return block;
}

}  // namespace
#endif

}  // namespace qora::alloc

#if QORA_ALLOC_HOOK_ON

extern "C" {
void* __libc_malloc(size_t size);
void __libc_free(void* block);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
size_t malloc_usable_size(void* block) noexcept;
}

namespace {

using qora::alloc::CountAllocation;
using qora::alloc::Counted;

// The dynamic loader allocates on the module's behalf too: the module's
// thread-local block, on the first access from each thread. That is not the
// module's heap use and it is freed by the loader alone, so calls whose
// immediate caller lies in the loader are not counted. Its address range is
// found once, before main.
uintptr_t g_loaderBegin = 0;
uintptr_t g_loaderEnd = 0;

int FindLoader(dl_phdr_info* info, size_t, void* marker) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(marker);
  uintptr_t begin = UINTPTR_MAX;
  uintptr_t end = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const uintptr_t from = info->dlpi_addr + segment.p_vaddr;
    if (from < begin) begin = from;
    if (from + segment.p_memsz > end) end = from + segment.p_memsz;
  }
  if (address < begin || address >= end) return 0;
  g_loaderBegin = begin;
  g_loaderEnd = end;
  return 1;
}

__attribute__((constructor)) void LocateLoader() {
  void* marker = dlsym(RTLD_DEFAULT, "__tls_get_addr");
  if (marker != nullptr) dl_iterate_phdr(FindLoader, marker);
}

// True when the call is the module's: module code runs on this thread and
// the caller is not the loader.
bool ModuleCall(const void* caller) {
  if (!qora::InModuleCode()) return false;
  const uintptr_t address = reinterpret_cast<uintptr_t>(caller);
  return address < g_loaderBegin || address >= g_loaderEnd;
}

void* Refused() {
  errno = ENOMEM;
  return nullptr;
}

// The bytes of a module block past the size it asked for, which a fresh heap
// often hands out as zeros, are marked, so that a read past the block meets
// text and not a NUL that would end it. Past them lies the header of the
// heap's next chunk, whose first byte is never 0 while this block is in use.
constexpr unsigned char kSlackMark = 0xA5;

void* MarkSlack(void* block, size_t size) {
  if (block == nullptr) return nullptr;
  const size_t usable = malloc_usable_size(block);
  if (usable > size)
    std::memset(static_cast<unsigned char*>(block) + size, kSlackMark, usable - size);
  return block;
}

void* AlignedFor(const void* caller, size_t alignment, size_t size) {
  if (ModuleCall(caller))
    return CountAllocation() ? Refused() : Counted(__libc_memalign(alignment, size));
  return __libc_memalign(alignment, size);
}

using VsnprintfFn = int (*)(char*, size_t, const char*, va_list);
using VsnprintfChkFn = int (*)(char*, size_t, int, size_t, const char*, va_list);

// The C library's own formatters, found once behind this executable's.
template <typename Fn>
Fn NextSymbol(std::atomic<Fn>& cache, const char* name) {
  Fn fn = cache.load(std::memory_order_acquire);
  if (fn == nullptr) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    cache.store(fn, std::memory_order_release);
  }
  return fn;
}

std::atomic<VsnprintfFn> g_vsnprintf{nullptr};
std::atomic<VsnprintfChkFn> g_vsnprintfChk{nullptr};

void CountFormat() {
  if (qora::InModuleCode()) qora::alloc::g_formats.fetch_add(1);
}

}  // namespace

#define QORA_CALLER __builtin_return_address(0)

extern "C" {

// glibc's own entry points among those replaced here, which no standard
// header declares.
void* memalign(size_t alignment, size_t size) noexcept;
void* pvalloc(size_t size) noexcept;
int __vsnprintf_chk(char* buffer, size_t size, int flag, size_t room, const char* format,
                    va_list args) noexcept;
int __snprintf_chk(char* buffer, size_t size, int flag, size_t room, const char* format,
                   ...) noexcept;

void* malloc(size_t size) noexcept {
  if (ModuleCall(QORA_CALLER))
    return CountAllocation() ? Refused() : Counted(MarkSlack(__libc_malloc(size), size));
  return __libc_malloc(size);
}

void free(void* block) noexcept {
  if (block != nullptr && ModuleCall(QORA_CALLER)) qora::alloc::g_frees.fetch_add(1);
  __libc_free(block);
}

void* calloc(size_t count, size_t size) noexcept {
  // Non-null only when count * size did not overflow.
  if (ModuleCall(QORA_CALLER))
    return CountAllocation() ? Refused()
                             : Counted(MarkSlack(__libc_calloc(count, size), count * size));
  return __libc_calloc(count, size);
}

void* realloc(void* block, size_t size) noexcept {
  if (!ModuleCall(QORA_CALLER)) return __libc_realloc(block, size);
  if (CountAllocation()) return Refused();
  void* moved = __libc_realloc(block, size);
  if (block != nullptr && (moved != nullptr || size == 0)) qora::alloc::g_frees.fetch_add(1);
  return Counted(moved);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return AlignedFor(QORA_CALLER, alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return AlignedFor(QORA_CALLER, alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* block = AlignedFor(QORA_CALLER, alignment, size);
  if (block == nullptr) return ENOMEM;
  *result = block;
  return 0;
}

void* valloc(size_t size) noexcept {
  if (ModuleCall(QORA_CALLER)) return CountAllocation() ? Refused() : Counted(__libc_valloc(size));
  return __libc_valloc(size);
}

void* pvalloc(size_t size) noexcept {
  if (ModuleCall(QORA_CALLER)) return CountAllocation() ? Refused() : Counted(__libc_pvalloc(size));
  return __libc_pvalloc(size);
}

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) noexcept {
  CountFormat();
  return NextSymbol(g_vsnprintf, "vsnprintf")(buffer, size, format, args);
}

int snprintf(char* buffer, size_t size, const char* format, ...) noexcept {
  CountFormat();
  va_list args;
  va_start(args, format);
  const int written = NextSymbol(g_vsnprintf, "vsnprintf")(buffer, size, format, args);
  va_end(args);
  return written;
}

int __vsnprintf_chk(char* buffer, size_t size, int flag, size_t room, const char* format,
                    va_list args) noexcept {
  CountFormat();
  return NextSymbol(g_vsnprintfChk, "__vsnprintf_chk")(buffer, size, flag, room, format, args);
}

int __snprintf_chk(char* buffer, size_t size, int flag, size_t room, const char* format,
                   ...) noexcept {
  CountFormat();
  va_list args;
  va_start(args, format);
  const int written =
      NextSymbol(g_vsnprintfChk, "__vsnprintf_chk")(buffer, size, flag, room, format, args);
  va_end(args);
  return written;
}

}  // extern "C"

#endif  // QORA_ALLOC_HOOK_ON
