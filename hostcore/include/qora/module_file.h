// What a module file's headers say before any loader maps it: whether the
// file is whole and of the kind this system loads (a 64-bit ELF shared
// library on Linux, a 64-bit PE DLL on Windows). A loader maps what the
// headers name; a file cut short or with headers pointing past its end
// would fault inside the loader (SIGBUS) instead of failing the load.
//
// Checks the headers the loader reads first (the ELF header and program
// headers, the section header table's extent; the DOS, PE and optional
// headers, the section table, the certificate table and the COFF string
// table) against the file's size: the extent they name, which alignment
// padding may follow. Pure functions over the bytes; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace qora {

// Reads `length` bytes at `offset` into `out`; false when the file holds
// fewer.
using ReadAtFn = std::function<bool(uint64_t offset, void* out, size_t length)>;

// Why a file of `size` bytes is no loadable module of its kind, or nullopt:
// "module file is cut short: 5000 of 389704 bytes", "not a 64-bit ELF shared
// library (ELF class 1)", "malformed program header 3: file size above its
// memory size".
std::optional<std::string> ElfModuleProblem(uint64_t size, const ReadAtFn& read);
std::optional<std::string> PeModuleProblem(uint64_t size, const ReadAtFn& read);

// The check of this system's kind for the file at `path` (UTF-8), or why
// the file cannot be read.
std::optional<std::string> ModuleFileProblem(const std::string& path);

}  // namespace qora
