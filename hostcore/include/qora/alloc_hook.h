// Allocation accounting for the module under test.
//
// Linked into a test executable (CMake target qora_alloc_hook), never into
// the module: the executable then replaces the C heap entry points (malloc,
// free, calloc, realloc and the aligned forms) and the snprintf family. Each
// replacement forwards to the C library and, while the calling thread runs
// module code (qora/alloc_scope.h: inside a call through qora::Host and not
// inside one of its services), counts the call and may fail it. The test
// framework's and the host's own allocations are never counted, nor those the
// dynamic loader makes for the module (its thread-local block). A block the
// module takes from malloc or calloc (the compiler may turn a malloc and a
// memset into calloc) has the bytes past its size marked (not 0), so that a
// module reading past its own buffer is seen doing so.
//
// Compiled out where another party owns the heap (AddressSanitizer,
// ThreadSanitizer) and where the C library is not glibc (Windows): then
// Available() is false, counters stay 0 and failures are never injected, and
// tests that depend on it skip.
//
// Threading: counters are atomics; any thread may count. Arm failures and
// read counters while no module call is running for exact numbers.
#pragma once

#include <cstdint>

namespace qora::alloc {

bool Available();

// Zeroes the counters and disarms every failure.
void Reset();

uint64_t Allocations();        // module allocation calls, failed ones included
uint64_t FailedAllocations();  // of those, the ones made to fail
uint64_t Frees();              // module frees of a non-null block (realloc counts one)
int64_t Live();                // successful allocations minus frees
uint64_t Formats();            // module calls of vsnprintf, snprintf and their _chk forms

// The n-th module allocation from now on (1 = the next one) fails, once.
// 0 disarms.
void FailNth(uint64_t n);

// The n-th module allocation from now on (1 = the next one) and every one
// after it fail. 0 disarms.
void FailFrom(uint64_t n);

// While on, every module allocation fails.
void FailAll(bool on);

}  // namespace qora::alloc
