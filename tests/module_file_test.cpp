// A module file's headers checked before the loader maps it: the built
// module whole, cut short at any length, and with one header field spoiled,
// as a truncated copy or a damaged download would be.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "kor_test_support.h"
#include "qora/module_file.h"
#include "qora/module_library.h"

namespace {

std::vector<unsigned char> ReadModule() {
  std::ifstream in(kortest::ModulePath(), std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// This system's check over bytes in memory.
std::optional<std::string> Problem(const std::vector<unsigned char>& bytes) {
  const qora::ReadAtFn read = [&bytes](uint64_t offset, void* out, size_t length) {
    if (offset > bytes.size() || length > bytes.size() - offset) return false;
    std::memcpy(out, bytes.data() + offset, length);
    return true;
  };
#if defined(_WIN32)
  return qora::PeModuleProblem(bytes.size(), read);
#else
  return qora::ElfModuleProblem(bytes.size(), read);
#endif
}

template <typename T>
void Put(std::vector<unsigned char>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST(ModuleFileTest, TheBuiltModuleIsWhole) {
  const std::vector<unsigned char> module = ReadModule();
  ASSERT_GT(module.size(), 5000u);
  EXPECT_EQ(Problem(module), std::nullopt);
}

// The size a cut is named with: what the headers read so far need, more than
// the cut and no more than the file (a PE file's string table says its
// length only once it is there).
size_t NeededSize(const std::string& problem, size_t cut) {
  const std::string prefix = "module file is cut short: " + std::to_string(cut) + " of ";
  if (problem.rfind(prefix, 0) != 0) return 0;
  return std::stoul(problem.substr(prefix.size()));
}

TEST(ModuleFileTest, ACutAnywhereIsNamedWithTheSizeTheHeadersNeed) {
  const std::vector<unsigned char> module = ReadModule();
  const auto cutAt = [&module](size_t cut) {
    return Problem(std::vector<unsigned char>(module.begin(), module.begin() + std::ptrdiff_t(cut))).value_or("none");
  };
  for (const size_t cut : {size_t(10), size_t(64), size_t(100), size_t(300), size_t(5000), module.size() / 2,
                           module.size() - 4096}) {
    const size_t needed = NeededSize(cutAt(cut), cut);
    EXPECT_GT(needed, cut) << cut << ": " << cutAt(cut);
    EXPECT_LE(needed, module.size()) << cut;
  }
  // Cut where the last message said, the file reads on until it is whole:
  // the headers' extent, the whole file but for the alignment padding a PE
  // file may end in.
  size_t cut = 5000;
  for (int step = 0; step < 4 && cutAt(cut) != "none"; ++step) {
    const size_t needed = NeededSize(cutAt(cut), cut);
    ASSERT_GT(needed, cut) << cutAt(cut);
    cut = needed;
  }
  EXPECT_EQ(cutAt(cut), "none");
  EXPECT_GT(cut + 512, module.size());
  EXPECT_NE(cutAt(cut - 1), "none");
}

TEST(ModuleFileTest, AFileOfAnotherKindOrWithSpoiledHeadersIsNamed) {
  const std::vector<unsigned char> module = ReadModule();
  const struct {
    const char* what;
    void (*spoil)(std::vector<unsigned char>& bytes);
    const char* problem;  // what the message begins with
  } kCases[] = {
      {"text", [](std::vector<unsigned char>& b) { b.assign({'h', 'i', '\n'}); },
#if defined(_WIN32)
       "not a PE file (no MZ header)"},
      {"no PE signature", [](std::vector<unsigned char>& b) { b[b[0x3C]] = 'X'; }, "not a PE file (no PE signature)"},
      {"another machine", [](std::vector<unsigned char>& b) { Put<uint16_t>(b, b[0x3C] + 4u, 0x14C); },
       "not a 64-bit Windows DLL (machine 332)"},
      {"an executable", [](std::vector<unsigned char>& b) { b[b[0x3C] + 23u] &= 0xDF; },
       "not a 64-bit Windows DLL (an executable)"},
      {"32-bit optional header", [](std::vector<unsigned char>& b) { Put<uint16_t>(b, b[0x3C] + 24u, 0x10B); },
       "not a 64-bit Windows DLL (optional header magic 267)"},
      {"a section past the end", [](std::vector<unsigned char>& b) {
         const size_t table = b[0x3C] + 24u + b[b[0x3C] + 20u];
         Put<uint32_t>(b, table + 20, uint32_t(b.size()));
       }, "module file is cut short: "},
#else
       "not an ELF file"},
      {"32-bit", [](std::vector<unsigned char>& b) { b[4] = 1; },
       "not a 64-bit ELF shared library (ELF class 1, data encoding 1)"},
      {"big-endian", [](std::vector<unsigned char>& b) { b[5] = 2; },
       "not a 64-bit ELF shared library (ELF class 2, data encoding 2)"},
      {"an executable", [](std::vector<unsigned char>& b) { Put<uint16_t>(b, 16, 2); },
       "not a 64-bit ELF shared library (ELF type 2)"},
      {"another machine", [](std::vector<unsigned char>& b) { Put<uint16_t>(b, 18, 183); },
       "an ELF shared library for another machine (183, this one loads 62)"},
      {"program header size", [](std::vector<unsigned char>& b) { Put<uint16_t>(b, 54, 32); },
       "malformed ELF header: "},
      {"program headers past the end", [](std::vector<unsigned char>& b) { Put<uint64_t>(b, 32, UINT64_MAX - 8); },
       "module file is cut short: "},
      {"a segment larger on file than in memory",
       [](std::vector<unsigned char>& b) { Put<uint64_t>(b, 64 + 32, uint64_t(1) << 30); },
       "malformed program header 0: file size 1073741824 above its memory size "},
#endif
  };
  for (const auto& c : kCases) {
    std::vector<unsigned char> bytes = module;
    c.spoil(bytes);
    const std::optional<std::string> problem = Problem(bytes);
    ASSERT_TRUE(problem) << c.what;
    EXPECT_EQ(problem->rfind(c.problem, 0), 0u) << c.what << ": " << *problem;
  }
}

// The loader never sees a file cut short: the load fails with the check's
// message.
TEST(ModuleFileTest, ALoadOfACutFileFailsBeforeTheLoader) {
  const std::vector<unsigned char> module = ReadModule();
  const std::string path = testing::TempDir() + "module_file_test_cut" +
                           std::filesystem::path(kortest::ModulePath()).extension().string();
  {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(module.data()), 5000);
  }
  std::string error;
  EXPECT_EQ(qora::ModuleLibrary::Load(path, qora::LoadMode::kShared, &error), nullptr);
  EXPECT_EQ(error.rfind("cannot load module " + path + ": module file is cut short: 5000 of ", 0), 0u) << error;
  std::remove(path.c_str());
}

}  // namespace
