// Code-set conversion between GBK (the host's and the program's texts) and UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movratext {

// Exact conversion with iconv; nothing when the input is not valid in `from` or a
// character has no equivalent in `to`.
std::optional<std::string> Convert(const char *to, const char *from, std::string_view input);

// UTF-8 to GBK where a character GBK lacks (or a broken sequence) becomes '?'.
std::string Utf8ToGbkLossy(std::string_view utf8);

} // namespace movratext
