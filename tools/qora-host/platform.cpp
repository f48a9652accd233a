// The parts of platform.h that are the same on every system.
#include "platform.h"

#include <cctype>

namespace qorahost {

bool InterruptCounter::Arrive() {
  const int before = count_.fetch_add(1);
  // fetch_add gives the count before this press: 0 for the first, which returns true, while a
  // second press during a command sees 1 and returns false.
  return !(running_.load() && before > 0);
}

void InterruptCounter::BeginCommand() {
  // Cleared before running_ is set; a press left from the prompt could otherwise make the
  // command's first Ctrl-C count as its second.
  count_.store(0);
  running_.store(true);
}

bool InterruptCounter::EndCommand() {
  running_.store(false);
  return count_.load() > 0;
}

bool InterruptCounter::Take() { return count_.exchange(0) > 0; }

std::filesystem::path FilePath(const std::string& path) {
  return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

std::string PathText(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

bool CheckedModuleName(const std::string& path) {
  std::string stem = PathText(FilePath(path).stem());
  for (char& c : stem) c = char(std::tolower(static_cast<unsigned char>(c)));
  return stem == "kor_nvapi_checked" || stem == "libkor_nvapi_checked";
}

}  // namespace qorahost
