#include "qora/module_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#if defined(_WIN32)
#include "qora/win_text.h"
#endif

namespace qora {
namespace {

// The end of [offset, offset + length), saturated: a header's numbers are
// the file's, not to be trusted to fit.
uint64_t End(uint64_t offset, uint64_t length) { return length > UINT64_MAX - offset ? UINT64_MAX : offset + length; }

template <typename T>
T Get(const unsigned char* bytes, size_t at) {
  T value;
  std::memcpy(&value, bytes + at, sizeof value);  // the formats are little-endian, as are the systems that load them
  return value;
}

std::string CutShort(uint64_t size, uint64_t needed) {
  return "module file is cut short: " + std::to_string(size) + " of " + std::to_string(needed) + " bytes";
}

// The ELF64 layout's offsets and sizes.
constexpr size_t kElfHeaderBytes = 64;
constexpr size_t kProgramHeaderBytes = 56;
constexpr size_t kSectionHeaderBytes = 64;
constexpr uint16_t kElfShared = 3;  // ET_DYN
constexpr uint32_t kLoad = 1;       // PT_LOAD
#if defined(__aarch64__)
constexpr uint16_t kElfMachine = 183;
#else
constexpr uint16_t kElfMachine = 62;  // x86-64
#endif

constexpr size_t kPeSignatureBytes = 4;
constexpr size_t kCoffHeaderBytes = 20;
constexpr size_t kSectionBytes = 40;
constexpr uint16_t kAmd64 = 0x8664;
constexpr uint16_t kDllFlag = 0x2000;
constexpr uint16_t kPe32Plus = 0x20B;

}  // namespace

std::optional<std::string> ElfModuleProblem(uint64_t size, const ReadAtFn& read) {
  unsigned char header[kElfHeaderBytes] = {};
  const size_t got = size_t(std::min<uint64_t>(size, sizeof header));
  if (!read(0, header, got)) return CutShort(size, sizeof header);
  if (got < 4 || std::memcmp(header, "\x7F" "ELF", 4) != 0) return "not an ELF file";
  if (got < sizeof header) return CutShort(size, sizeof header);
  if (header[4] != 2 || header[5] != 1)
    return "not a 64-bit ELF shared library (ELF class " + std::to_string(header[4]) + ", data encoding " +
           std::to_string(header[5]) + ")";
  const auto type = Get<uint16_t>(header, 16);
  if (type != kElfShared) return "not a 64-bit ELF shared library (ELF type " + std::to_string(type) + ")";
  const auto machine = Get<uint16_t>(header, 18);
  if (machine != kElfMachine)
    return "an ELF shared library for another machine (" + std::to_string(machine) + ", this one loads " +
           std::to_string(kElfMachine) + ")";
  const auto phoff = Get<uint64_t>(header, 32);
  const auto shoff = Get<uint64_t>(header, 40);
  const auto phentsize = Get<uint16_t>(header, 54);
  const auto phnum = Get<uint16_t>(header, 56);
  const auto shentsize = Get<uint16_t>(header, 58);
  const auto shnum = Get<uint16_t>(header, 60);
  if (phentsize != kProgramHeaderBytes || phnum == 0)
    return "malformed ELF header: " + std::to_string(phnum) + " program headers of " + std::to_string(phentsize) +
           " bytes (expected 1 or more of " + std::to_string(kProgramHeaderBytes) + ")";
  if (shnum != 0 && shentsize != kSectionHeaderBytes)
    return "malformed ELF header: section headers of " + std::to_string(shentsize) + " bytes (expected " +
           std::to_string(kSectionHeaderBytes) + ")";
  // The file's extent as the headers give it; the program headers themselves
  // are read only when they lie inside the file.
  uint64_t needed = std::max(End(phoff, uint64_t(phnum) * kProgramHeaderBytes),
                             shnum != 0 ? End(shoff, uint64_t(shnum) * kSectionHeaderBytes) : 0);
  if (End(phoff, uint64_t(phnum) * kProgramHeaderBytes) > size) return CutShort(size, needed);
  bool loadable = false;
  for (uint16_t i = 0; i < phnum; ++i) {
    unsigned char entry[kProgramHeaderBytes];
    if (!read(phoff + uint64_t(i) * kProgramHeaderBytes, entry, sizeof entry)) return CutShort(size, needed);
    const auto kind = Get<uint32_t>(entry, 0);
    const auto offset = Get<uint64_t>(entry, 8);
    const auto fileSize = Get<uint64_t>(entry, 32);
    const auto memorySize = Get<uint64_t>(entry, 40);
    const auto align = Get<uint64_t>(entry, 48);
    if (kind == kLoad) {
      loadable = true;
      if (fileSize > memorySize)
        return "malformed program header " + std::to_string(i) + ": file size " + std::to_string(fileSize) +
               " above its memory size " + std::to_string(memorySize);
      if (align != 0 && (align & (align - 1)) != 0)
        return "malformed program header " + std::to_string(i) + ": alignment " + std::to_string(align) +
               " is no power of two";
    }
    needed = std::max(needed, End(offset, fileSize));
  }
  if (!loadable) return std::string("malformed ELF file: no loadable segment");
  if (needed > size) return CutShort(size, needed);
  return std::nullopt;
}

std::optional<std::string> PeModuleProblem(uint64_t size, const ReadAtFn& read) {
  unsigned char dos[64] = {};
  const size_t got = size_t(std::min<uint64_t>(size, sizeof dos));
  if (!read(0, dos, got)) return CutShort(size, sizeof dos);
  if (got < 2 || dos[0] != 'M' || dos[1] != 'Z') return "not a PE file (no MZ header)";
  if (got < sizeof dos) return CutShort(size, sizeof dos);
  const uint64_t pe = Get<uint32_t>(dos, 0x3C);
  unsigned char coff[kPeSignatureBytes + kCoffHeaderBytes];
  uint64_t needed = End(pe, sizeof coff);
  if (needed > size || !read(pe, coff, sizeof coff)) return CutShort(size, needed);
  if (std::memcmp(coff, "PE\0\0", kPeSignatureBytes) != 0) return "not a PE file (no PE signature)";
  const auto machine = Get<uint16_t>(coff, 4);
  const auto sections = Get<uint16_t>(coff, 6);
  const auto optionalBytes = Get<uint16_t>(coff, 20);
  const auto flags = Get<uint16_t>(coff, 22);
  if (machine != kAmd64) return "not a 64-bit Windows DLL (machine " + std::to_string(machine) + ")";
  if ((flags & kDllFlag) == 0) return std::string("not a 64-bit Windows DLL (an executable)");
  // The optional header up to its data directories' security entry (4).
  constexpr size_t kSecurityEntry = 112 + 4 * 8;
  const uint64_t optionalAt = pe + sizeof coff;
  needed = std::max<uint64_t>(End(optionalAt, optionalBytes), End(optionalAt, 2));
  unsigned char optional[kSecurityEntry + 8] = {};
  const size_t optionalGot = std::min<size_t>(optionalBytes, sizeof optional);
  if (needed > size || !read(optionalAt, optional, optionalGot)) return CutShort(size, needed);
  if (optionalGot < 2 || Get<uint16_t>(optional, 0) != kPe32Plus)
    return "not a 64-bit Windows DLL (optional header magic " +
           std::to_string(optionalGot < 2 ? 0 : Get<uint16_t>(optional, 0)) + ")";
  if (optionalGot < 112) return "malformed PE optional header: " + std::to_string(optionalBytes) + " bytes";
  needed = std::max(needed, uint64_t(Get<uint32_t>(optional, 60)));  // SizeOfHeaders
  const uint32_t directories = Get<uint32_t>(optional, 108);
  if (directories > 4 && optionalGot >= kSecurityEntry + 8) {
    // The certificate table is a file offset, not an address.
    const uint32_t at = Get<uint32_t>(optional, kSecurityEntry);
    const uint32_t length = Get<uint32_t>(optional, kSecurityEntry + 4);
    if (length != 0) needed = std::max(needed, End(at, length));
  }
  const uint64_t tableAt = End(optionalAt, optionalBytes);
  const uint64_t tableEnd = End(tableAt, uint64_t(sections) * kSectionBytes);
  needed = std::max(needed, tableEnd);
  if (sections == 0) return std::string("malformed PE file: no section");
  if (tableEnd > size) return CutShort(size, needed);
  for (uint16_t i = 0; i < sections; ++i) {
    unsigned char section[kSectionBytes];
    if (!read(tableAt + uint64_t(i) * kSectionBytes, section, sizeof section)) return CutShort(size, needed);
    const uint32_t rawSize = Get<uint32_t>(section, 16);
    if (rawSize != 0) needed = std::max(needed, End(Get<uint32_t>(section, 20), rawSize));
  }
  // The COFF symbols and the string table after them, which long section
  // names (".debug_info") point into.
  const uint32_t symbolsAt = Get<uint32_t>(coff, 12);
  if (symbolsAt != 0) {
    const uint64_t stringsAt = End(symbolsAt, uint64_t(Get<uint32_t>(coff, 16)) * 18);
    needed = std::max(needed, End(stringsAt, 4));
    uint32_t stringBytes = 0;
    if (needed > size || !read(stringsAt, &stringBytes, sizeof stringBytes)) return CutShort(size, needed);
    needed = std::max(needed, End(stringsAt, stringBytes));
  }
  if (needed > size) return CutShort(size, needed);
  return std::nullopt;
}

std::optional<std::string> ModuleFileProblem(const std::string& path) {
#if defined(_WIN32)
  const std::filesystem::path file(Widen(path));
#else
  const std::filesystem::path file(path);
#endif
  std::error_code error;
  const uint64_t size = std::filesystem::file_size(file, error);
  std::ifstream in(file, std::ios::binary);
  if (error || !in) return "cannot read " + path + (error ? " (" + error.message() + ")" : "");
  const ReadAtFn read = [&in, size](uint64_t offset, void* out, size_t length) {
    if (End(offset, length) > size) return false;
    in.clear();
    in.seekg(std::streamoff(offset));
    in.read(static_cast<char*>(out), std::streamsize(length));
    return in.gcount() == std::streamsize(length);
  };
#if defined(_WIN32)
  return PeModuleProblem(size, read);
#else
  return ElfModuleProblem(size, read);
#endif
}

}  // namespace qora
