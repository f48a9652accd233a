#include "file_patterns.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform.h"

namespace qorahost {
namespace {

#if defined(_WIN32)
constexpr std::string_view kSeparators = "/\\";
constexpr bool kFoldCase = true;
#else
constexpr std::string_view kSeparators = "/";
constexpr bool kFoldCase = false;
#endif

bool IsSeparator(char c) { return kSeparators.find(c) != std::string_view::npos; }

// The bytes of the UTF-8 character that `text` starts with (a stray byte
// counts as one).
size_t CharacterLength(std::string_view text) {
  size_t length = 1;
  while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
  return length;
}

char FoldedAscii(char c) { return kFoldCase && c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool SameCharacter(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() == 1) return FoldedAscii(a[0]) == FoldedAscii(b[0]);
  return a == b;
}


// Adds the paths that `rest` matches below `base` (as typed: empty, or
// ending where a separator follows) to *found, each folder's in order.
void Expand(const std::string& base, std::string_view rest, std::vector<std::string>* found) {
  std::error_code ec;
  const size_t wild = rest.find_first_of("*?");
  if (wild == std::string_view::npos) {
    const std::string path = base + std::string(rest);
    if (std::filesystem::exists(FilePath(path), ec)) found->push_back(path);
    return;
  }
  size_t start = wild;
  while (start > 0 && !IsSeparator(rest[start - 1])) --start;
  size_t end = wild;
  while (end < rest.size() && !IsSeparator(rest[end])) ++end;
  const std::string folder = base + std::string(rest.substr(0, start));
  const std::string_view component = rest.substr(start, end - start);
  const std::string_view tail = rest.substr(end);  // empty, or from a separator on
  std::vector<std::string> names;
  for (auto it = std::filesystem::directory_iterator(FilePath(folder.empty() ? "." : folder), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = PathText(it->path().filename());
    if (NameMatches(component, name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (tail.empty()) found->push_back(folder + name);
    else Expand(folder + name, tail, found);
  }
}

// On Windows the length of a prefix that hands the path to the system as it
// stands, "\\?\" or "\\.\" (its '?' is no pattern); 0 elsewhere.
size_t VerbatimPrefix([[maybe_unused]] std::string_view argument) {
#if defined(_WIN32)
  if (argument.starts_with("\\\\?\\") || argument.starts_with("\\\\.\\")) return 4;
#endif
  return 0;
}

}  // namespace

// A `*` that fails is retried one character further on; only the last `*`
// needs to be, so the cost stays linear in the pattern times the name.
bool NameMatches(std::string_view pattern, std::string_view name) {
  if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
  size_t p = 0;
  size_t n = 0;
  size_t afterStar = std::string_view::npos;  // where the pattern resumes after the last `*`
  size_t starFrom = 0;                        // where in the name that `*` stopped
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      afterStar = ++p;
      starFrom = n;
      continue;
    }
    const size_t nameLength = CharacterLength(name.substr(n));
    if (p < pattern.size()) {
      const size_t patternLength = pattern[p] == '?' ? 1 : CharacterLength(pattern.substr(p));
      if (pattern[p] == '?' || SameCharacter(pattern.substr(p, patternLength), name.substr(n, nameLength))) {
        p += patternLength;
        n += nameLength;
        continue;
      }
    }
    if (afterStar == std::string_view::npos) return false;
    starFrom += CharacterLength(name.substr(starFrom));
    n = starFrom;
    p = afterStar;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool IsFilePattern(const std::string& argument) {
  return argument.find_first_of("*?", VerbatimPrefix(argument)) != std::string::npos;
}

bool ExpandFilePatterns(const std::vector<std::string>& arguments, std::vector<std::string>* paths,
                        std::string* error) {
  for (const std::string& argument : arguments) {
    std::error_code ignored;
    if (argument == "-" || !IsFilePattern(argument) || std::filesystem::exists(FilePath(argument), ignored)) {
      paths->push_back(argument);
      continue;
    }
    const size_t before = paths->size();
    const size_t prefix = VerbatimPrefix(argument);
    Expand(argument.substr(0, prefix), std::string_view(argument).substr(prefix), paths);
    if (paths->size() == before) {
      *error = "no file matches " + argument;
      return false;
    }
  }
  return true;
}

}  // namespace qorahost
