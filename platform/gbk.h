// Code page 936 (GBK as Windows reads it) for narrow text, without Qt: the program,
// the client library and the host simulator share it. ICU's `windows-936-2000`
// table does the work, on one converter per thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace movra {

// GBK bytes to UTF-16, character for character as code page 936 reads them: ASCII,
// 0x80 as the euro sign, 0xFF as U+F8F5, every lead and trail byte pair (the
// user-defined areas as private-use characters). A byte that starts no character
// (a lead byte without a trail byte after it) becomes U+FFFD and the byte after it
// is read afresh, so a quote or brace after it survives.
std::u16string GbkToUtf16(std::string_view gbk);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

// Where the UTF-8 character that starts at `start` ends: after the continuation bytes
// (10xxxxxx) that follow its first byte.
inline size_t Utf8CharacterEnd(std::string_view utf8, size_t start)
{
    size_t end = start + 1;
    while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80)
        ++end;
    return end;
}

std::string GbkToUtf8(std::string_view gbk);

// GBK to UTF-8, nothing when a byte starts no character of code page 936 (a lead
// byte without a trail byte that pairs with it).
std::optional<std::string> GbkToUtf8Exact(std::string_view gbk);

// UTF-8 to GBK. A character code page 936 lacks becomes '?', and so does each broken
// piece of UTF-8 (what follows it survives); invisible format characters the code
// page lacks (soft hyphen, zero-width joiners) are dropped.
std::string Utf8ToGbk(std::string_view utf8);

// UTF-8 to GBK, nothing when the text is not UTF-8 or a character has no GBK form.
std::optional<std::string> Utf8ToGbkExact(std::string_view utf8);

// Whether code page 936 holds the character (what GbkToUtf16 can yield and
// Utf8ToGbk writes back unchanged).
bool GbkHasCharacter(char32_t c);

// Exact conversion between two code sets ICU knows by name (for tools: it opens its
// converters on every call); nothing when the input is not valid in `from` or a
// character has no equivalent in `to`.
std::optional<std::string> ConvertExact(const char *to, const char *from, std::string_view input);

} // namespace movra
