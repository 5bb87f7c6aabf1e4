#include "forwarding/ansitoutf8.h"

#include <string_view>

#include "platform/gbk.h"

namespace movra {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

bool IsLeadByte(unsigned char byte)
{
    return byte >= 0x81 && byte <= 0xFE;
}

bool IsTrailByte(unsigned char byte)
{
    return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// Bytes of the character that starts at index: 1 or 2, or 0 when the byte there
// starts no character of code page 936.
size_t CharacterLength(std::string_view bytes, size_t index)
{
    const auto byte = static_cast<unsigned char>(bytes[index]);
    if (byte <= 0x80)
        return 1;
    if (IsLeadByte(byte) && index + 1 < bytes.size() && IsTrailByte(static_cast<unsigned char>(bytes[index + 1])))
        return 2;
    return 0;
}

// The private-use character code page 936 gives a user-defined character, or 0.
char16_t UserDefinedCharacter(unsigned char lead, unsigned char trail)
{
    if (((lead >= 0xAA && lead <= 0xAF) || (lead >= 0xF8 && lead <= 0xFE)) && trail >= 0xA1 && trail <= 0xFE) {
        const int row = lead >= 0xF8 ? lead - 0xF8 + 6 : lead - 0xAA;
        return static_cast<char16_t>(0xE000 + row * 94 + (trail - 0xA1));
    }
    if (lead >= 0xA1 && lead <= 0xA7 && trail >= 0x40 && trail <= 0xA0) {
        const int column = trail - (trail >= 0x80 ? 0x41 : 0x40); // 0x7F is no trail byte
        return static_cast<char16_t>(0xE4C6 + (lead - 0xA1) * 96 + column);
    }
    return 0;
}

char16_t DoubleByteCharacter(std::string_view pair)
{
    const std::u16string converted = GbkToUtf16(pair);
    if (converted.size() == 1 && converted[0] != kReplacement)
        return converted[0];
    const char16_t userDefined =
        UserDefinedCharacter(static_cast<unsigned char>(pair[0]), static_cast<unsigned char>(pair[1]));
    return userDefined ? userDefined : kReplacement;
}

// A stretch of whole characters. The GBK table answers most stretches in one go;
// it reads a pair it does not hold as a bad lead byte and then pairs the trail
// byte with the next one, so such a stretch is read again character by character.
void AppendWholeCharacters(std::string_view run, std::u16string &wide)
{
    const std::u16string converted = GbkToUtf16(run);
    if (converted.find(kReplacement) == std::u16string::npos) {
        wide += converted;
        return;
    }
    for (size_t i = 0; i < run.size();) {
        const size_t length = CharacterLength(run, i);
        if (length == 1)
            wide += GbkToUtf16(run.substr(i, 1));
        else
            wide.push_back(DoubleByteCharacter(run.substr(i, 2)));
        i += length;
    }
}

} // namespace

std::u16string AnsiToWide(const char *text)
{
    std::u16string wide;
    if (!text)
        return wide;
    const std::string_view bytes(text);
    wide.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t end = i;
        while (end < bytes.size()) {
            const size_t length = CharacterLength(bytes, end);
            if (length == 0)
                break;
            end += length;
        }
        if (end > i) {
            AppendWholeCharacters(bytes.substr(i, end - i), wide);
            i = end;
        }
        if (i < bytes.size()) {
            wide.push_back(kReplacement);
            ++i;
        }
    }
    return wide;
}

std::string WideToUtf8(const std::u16string &wide)
{
    return Utf16ToUtf8(wide);
}

std::string AnsiToUtf8(const char *text)
{
    return WideToUtf8(AnsiToWide(text));
}

} // namespace movra
