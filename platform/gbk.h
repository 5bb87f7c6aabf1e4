// Code-page conversion for narrow text in GBK (code page 936), without Qt: the
// program, the client library and the host simulator share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra {

// GBK bytes to UTF-16, like the system conversion of code page 936: 0x80 is the
// euro sign; a byte that starts no valid character becomes U+FFFD and the
// conversion goes on with the next byte, so nothing after it is lost.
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
