// The list fuzzer's oracle: the auto-enumeration list's rules read directly,
// apart from the module's code and the vocabulary it shares: the list's
// tokens, and the name search over the domain-type table as a binary search
// with its own copy of the table, probe by probe.
#pragma once

#include <cstdint>
#include <string_view>

namespace korfuzz {

// The domain type a token names, or -1.
int32_t DomainTypeOfToken(std::string_view token);

// Whether the list (the text up to its first NUL) names the domain type,
// which keeps its participant from being announced.
bool ListNamesDomainType(std::string_view list, int32_t domainType);

}  // namespace korfuzz
