// File arguments with `*` and `?` in them, expanded by qora-host itself: cmd
// passes a pattern on as typed, and so does CommandLineToArgvW, so the
// program does it, the same way on every system (a quoted pattern on a POSIX
// shell arrives unexpanded too).
//
// `*` stands for any run of characters and `?` for one character (a UTF-8
// letter, not a byte), within one component of the path; any component may
// hold them ("logs/*/host?.log"). A name that begins with '.' is matched only
// by a component that begins with '.' too, as a POSIX shell does. On Windows
// '\' separates components as '/' does, and ASCII letters match without
// regard to case, as the file system compares them; the '?' of a path handed
// over verbatim ("\\?\C:\...") is no pattern. The matches of a
// component are taken in the order of their UTF-8 bytes, so that a run lists
// its files in the same order everywhere.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorahost {

// One component of a pattern against one name, neither holding a separator.
bool NameMatches(std::string_view pattern, std::string_view name);

// Whether the argument holds `*` or `?`.
bool IsFilePattern(const std::string& argument);

// `arguments` with each pattern replaced by the paths that match it, in
// order; an argument without a pattern, "-", and one that names an existing
// file as it is (POSIX names may hold `*`) stay as given. False, with *error
// naming the first pattern that matches nothing, when one does.
bool ExpandFilePatterns(const std::vector<std::string>& arguments, std::vector<std::string>* paths,
                        std::string* error);

}  // namespace qorahost
