#include "forwarding/hostjson.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <cjson/cJSON.h>

#include "platform/gbk.h"

namespace movra {

namespace {

// Code page 936 writes the backslash as the single byte 0x5C, and no double-byte
// character reads as a backslash: a 0x5C that the UTF-8 form lacks was the second
// byte of a character.
bool HasTrailBackslash(std::string_view gbk, std::string_view utf8)
{
    return std::count(gbk.begin(), gbk.end(), '\\') > std::count(utf8.begin(), utf8.end(), '\\');
}

// The host's bytes for a key or string of the UTF-8 tree: GBK for every character the
// code page holds, the UTF-8 bytes for any other.
std::string HostBytes(std::string_view utf8)
{
    if (std::optional<std::string> whole = Utf8ToGbkExact(utf8))
        return std::move(*whole);
    std::string gbk;
    for (size_t start = 0; start < utf8.size();) {
        const size_t end = Utf8CharacterEnd(utf8, start);
        const std::string_view character = utf8.substr(start, end - start);
        const std::optional<std::string> converted = Utf8ToGbkExact(character);
        gbk += converted ? *converted : std::string(character);
        start = end;
    }
    return gbk;
}

// The text turned into the host's bytes in its own buffer: a character takes no more
// bytes in GBK (one for ASCII, at most two otherwise) than in UTF-8 (two or more
// outside ASCII), and one kept in UTF-8 keeps its length, so it always fits.
void ToHostBytesInPlace(char *text)
{
    if (!text)
        return;
    const size_t length = std::strlen(text);
    const std::string gbk = HostBytes(std::string_view(text, length));
    if (gbk.size() <= length)
        std::memcpy(text, gbk.c_str(), gbk.size() + 1);
}

void KeysAndStringsToHostBytes(cJSON *item)
{
    for (; item; item = item->next) {
        ToHostBytesInPlace(item->string);
        if (cJSON_IsString(item))
            ToHostBytesInPlace(item->valuestring);
        KeysAndStringsToHostBytes(item->child);
    }
}

} // namespace

movra::JsonPtr ParseHostJson(const char *text, const char **parseEnd)
{
    const char *end = nullptr;
    movra::JsonPtr tree(cJSON_ParseWithOpts(text, &end, false));
    if (parseEnd && end)
        *parseEnd = end;
    if (tree || !text)
        return tree;

    const std::string_view gbk(text);
    const std::optional<std::string> utf8 = GbkToUtf8Exact(gbk);
    if (!utf8 || !HasTrailBackslash(gbk, *utf8))
        return tree;
    const char *utf8End = nullptr;
    tree.reset(cJSON_ParseWithOpts(utf8->c_str(), &utf8End, false));
    if (!tree)
        return tree;
    KeysAndStringsToHostBytes(tree.get());
    // The value ends on an ASCII byte, so the UTF-8 before it converts back whole.
    if (parseEnd) {
        const std::optional<std::string> before =
            Utf8ToGbkExact(std::string_view(utf8->data(), static_cast<size_t>(utf8End - utf8->data())));
        *parseEnd = text + (before ? before->size() : gbk.size());
    }
    return tree;
}

} // namespace movra
