// Code-page conversion for narrow text in GBK (code page 936), without Qt: the
// program, the client library and the host simulator share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra {

// GBK bytes to UTF-16, character for character as code page 936 reads them: ASCII,
// 0x80 as the euro sign, double-byte characters by the GBK table, and the
// user-defined areas (AAA1-AFFE, F8A1-FEFE, A140-A7A0) as the private-use
// characters U+E000-U+E765. Bytes that are not valid never stop the conversion: a
// byte that starts no character (0xFF, a lead byte without a trail byte after it)
// becomes U+FFFD and the next byte is read afresh, so a quote or brace after it
// survives; a lead and trail pair the table does not hold becomes one U+FFFD for
// both bytes, so the characters after it stay in step.
std::u16string GbkToUtf16(std::string_view gbk);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK; a character GBK cannot hold (or a broken sequence) becomes '?'.
std::string Utf8ToGbk(std::string_view utf8);

// Exact conversion between two iconv code sets; nothing when the input is not
// valid in `from` or a character has no equivalent in `to`.
std::optional<std::string> ConvertExact(const char *to, const char *from, std::string_view input);

} // namespace movra
