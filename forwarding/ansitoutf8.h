// The HTTP body's code-page conversion: the program's narrow text (GBK, code page
// 936) to UTF-8, in two halves like the system calls it stands for.
#pragma once

#include <string>

namespace movra {

// Narrow text up to its first zero byte to UTF-16, character for character as
// code page 936 reads it: ASCII, 0x80 as the euro sign, double-byte characters by
// the GBK table, and the user-defined areas (AAA1-AFFE, F8A1-FEFE, A140-A7A0) as the
// private-use characters U+E000-U+E765 that code page 936 gives them.
// Bytes that are not valid never stop the conversion: a byte that starts no
// character (0xFF, a lead byte without a trail byte after it) becomes U+FFFD and
// the next byte is read afresh, so a quote or brace after it survives; a lead and
// trail pair that the table does not hold becomes one U+FFFD for both bytes, so the
// characters after it are not shifted out of step.
std::u16string AnsiToWide(const char *text);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string WideToUtf8(const std::u16string &wide);

// AnsiToWide then WideToUtf8: the same length as the text in characters, never cut short.
std::string AnsiToUtf8(const char *text);

} // namespace movra
