// The image's load configuration, its Control Flow Guard routines and its
// stack guard, for 64-bit Windows images built with clang and lld against
// the MinGW-w64 runtime, which brings none of them. Linked into the module
// DLL and into every program of the Windows build.
//
// The loader reads the load configuration (data directory 10, found through
// _load_config_used) before any code of the image runs:
//  - SecurityCookie names __stack_chk_guard, the value that
//    -fstack-protector code checks on the way out of a protected frame; the
//    loader replaces its default value with a random one;
//  - on a system that enforces Control Flow Guard it replaces the two
//    routine pointers with its own checks; elsewhere they stay the routines
//    below, which check nothing. lld fills in the guard tables and flags
//    (__guard_*).
// Everything here is written once by the loader and only read afterwards,
// so it needs no lock.

// IMAGE_LOAD_CONFIG_DIRECTORY64 up to the long-jump table: 0xC0 bytes.
    .section .rdata,"dr"
    .globl _load_config_used
    .p2align 3
_load_config_used:
    .long 0xC0                          // 0x00 Size
    .long 0                             // 0x04 TimeDateStamp
    .short 0, 0                         // 0x08 MajorVersion, MinorVersion
    .long 0, 0, 0                       // 0x0C GlobalFlagsClear, GlobalFlagsSet,
                                        //      CriticalSectionDefaultTimeout
    .quad 0, 0, 0, 0, 0, 0              // 0x18 DeCommitFreeBlockThreshold,
                                        //      DeCommitTotalFreeThreshold, LockPrefixTable,
                                        //      MaximumAllocationSize, VirtualMemoryThreshold,
                                        //      ProcessAffinityMask
    .long 0                             // 0x48 ProcessHeapFlags
    .short 0, 0                         // 0x4C CSDVersion, DependentLoadFlags
    .quad 0                             // 0x50 EditList
    .quad __stack_chk_guard             // 0x58 SecurityCookie
    .quad 0, 0                          // 0x60 SEHandlerTable, SEHandlerCount (x86 only)
    .quad __guard_check_icall_fptr      // 0x70 GuardCFCheckFunctionPointer
    .quad __guard_dispatch_icall_fptr   // 0x78 GuardCFDispatchFunctionPointer
    .quad __guard_fids_table            // 0x80 GuardCFFunctionTable
    .quad __guard_fids_count            // 0x88 GuardCFFunctionCount
    .long __guard_flags                 // 0x90 GuardFlags (an absolute symbol)
    .short 0, 0                         // 0x94 CodeIntegrity: Flags, Catalog,
    .long 0, 0                          //      CatalogOffset, Reserved
    .quad __guard_iat_table             // 0xA0 GuardAddressTakenIatEntryTable
    .quad __guard_iat_count             // 0xA8 GuardAddressTakenIatEntryCount
    .quad __guard_longjmp_table         // 0xB0 GuardLongJumpTargetTable
    .quad __guard_longjmp_count         // 0xB8 GuardLongJumpTargetCount

// The routine pointers, in .00cfg as MSVC's runtime keeps them (lld merges
// it into .rdata): read-only once the image is mapped; the loader writes
// them while it maps it.
    .section .00cfg,"dr"
    .globl __guard_check_icall_fptr
    .globl __guard_dispatch_icall_fptr
    .p2align 3
__guard_check_icall_fptr:
    .quad kor_guard_check_icall
__guard_dispatch_icall_fptr:
    .quad kor_guard_dispatch_icall

// The stack guard, with the value the loader recognises as "not yet set".
    .data
    .globl __stack_chk_guard
    .p2align 3
__stack_chk_guard:
    .quad 0x00002B992DDFA232

    .text
// The two routines are global only so that the PDB names them (its public
// symbols): a debugger then shows them by name rather than as the code
// before them. The DLL exports GetActionInterface alone all the same.
// Checks nothing: the target, in rcx, may be called.
    .globl kor_guard_check_icall
    .def kor_guard_check_icall; .scl 2; .type 32; .endef
    .p2align 4
kor_guard_check_icall:
    ret

// Calls the target, in rax, unchecked.
    .globl kor_guard_dispatch_icall
    .def kor_guard_dispatch_icall; .scl 2; .type 32; .endef
    .p2align 4
kor_guard_dispatch_icall:
    jmp *%rax

// A protected frame's guard was overwritten: the stack is not to be trusted,
// so the process ends at once, with no handler, unwinding or atexit run
// (the fail-fast interrupt, code FAST_FAIL_STACK_COOKIE_CHECK_FAILURE).
    .globl __stack_chk_fail
    .def __stack_chk_fail; .scl 2; .type 32; .endef
    .p2align 4
__stack_chk_fail:
    movl $2, %ecx
    int $0x29
