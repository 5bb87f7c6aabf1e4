// The HTTP body's code-page conversion: the program's narrow text (GBK, code page
// 936) to UTF-8, in two halves like the system calls it stands for.
#pragma once

#include <string>

namespace movra {

// Narrow text up to its first zero byte to UTF-16 as code page 936 reads it (GbkToUtf16).
std::u16string AnsiToWide(const char *text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const std::u16string &wide);

// AnsiToWide then WideToUtf8: the same length as the text in characters, never cut short.
std::string AnsiToUtf8(const char *text);

} // namespace movra
