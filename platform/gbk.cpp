#include "platform/gbk.h"

#include <algorithm>

#include <cerrno>
#include <iconv.h>

namespace movra {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// One iconv descriptor per conversion call: cheap, and safe on any thread.
class Converter {
public:
    Converter(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Converter()
    {
        if (ok())
            iconv_close(m_cd);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;

    bool ok() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

    // Converts as much as it can; returns false and stops at the first input iconv refuses,
    // leaving `in`/`left` pointing at it.
    bool Run(char *&in, size_t &left, std::string &out)
    {
        char buffer[4096];
        while (left > 0) {
            char *dst = buffer;
            size_t room = sizeof buffer;
            const size_t rc = iconv(m_cd, &in, &left, &dst, &room);
            out.append(buffer, static_cast<size_t>(dst - buffer));
            if (rc == static_cast<size_t>(-1) && errno != E2BIG)
                return false;
        }
        char *dst = buffer;
        size_t room = sizeof buffer;
        iconv(m_cd, nullptr, nullptr, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        return true;
    }

private:
    iconv_t m_cd;
};

// Length of the UTF-8 sequence that starts with `lead`; 1 for a stray byte.
size_t Utf8SequenceLength(unsigned char lead)
{
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    if (lead >= 0xE0)
        return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC2)
        return 2;
    return 1;
}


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

// Whole characters through the GBK table; false when the table refuses one of them.
bool TableConvert(std::string_view run, std::u16string &wide)
{
    Converter converter("UTF-16LE", "GBK");
    if (!converter.ok())
        return false;
    std::string copy(run);
    char *in = copy.data();
    size_t left = copy.size();
    std::string bytes;
    if (!converter.Run(in, left, bytes))
        return false;
    const size_t start = wide.size();
    wide.resize(start + bytes.size() / 2);
    for (size_t k = 0; k + 1 < bytes.size(); k += 2)
        wide[start + k / 2] = static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) |
                                                    (static_cast<unsigned char>(bytes[k + 1]) << 8));
    return true;
}

char16_t SingleOrDoubleByteCharacter(std::string_view character)
{
    const auto lead = static_cast<unsigned char>(character[0]);
    if (character.size() == 1)
        return lead == 0x80 ? u'\u20AC' : static_cast<char16_t>(lead); // 0x80 is the euro sign in code page 936
    std::u16string converted;
    if (TableConvert(character, converted) && converted.size() == 1)
        return converted[0];
    const char16_t userDefined = UserDefinedCharacter(lead, static_cast<unsigned char>(character[1]));
    return userDefined ? userDefined : kReplacement; // one replacement for the pair keeps what follows in step
}

// A stretch of whole characters. The table answers most stretches in one go; one
// it refuses (a user-defined character, the euro sign, a pair it does not hold) is
// read again character by character.
void AppendWholeCharacters(std::string_view run, std::u16string &wide)
{
    const size_t start = wide.size();
    if (TableConvert(run, wide))
        return;
    wide.resize(start);
    for (size_t i = 0; i < run.size();) {
        const size_t length = CharacterLength(run, i);
        wide.push_back(SingleOrDoubleByteCharacter(run.substr(i, length)));
        i += length;
    }
}

} // namespace

std::u16string GbkToUtf16(std::string_view gbk)
{
    std::u16string wide;
    wide.reserve(gbk.size());
    size_t i = 0;
    while (i < gbk.size()) {
        size_t end = i;
        while (end < gbk.size()) {
            const size_t length = CharacterLength(gbk, end);
            if (length == 0)
                break;
            end += length;
        }
        if (end > i) {
            AppendWholeCharacters(gbk.substr(i, end - i), wide);
            i = end;
        }
        if (i < gbk.size()) {
            wide.push_back(kReplacement); // a byte that starts no character
            ++i;
        }
    }
    return wide;
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    std::string out;
    out.reserve(utf16.size() * 3);
    for (size_t i = 0; i < utf16.size(); ++i) {
        char32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string GbkToUtf8(std::string_view gbk)
{
    return Utf16ToUtf8(GbkToUtf16(gbk));
}

std::optional<std::string> ConvertExact(const char *to, const char *from, std::string_view input)
{
    Converter converter(to, from);
    if (!converter.ok())
        return std::nullopt;
    std::string copy(input);
    char *in = copy.data();
    size_t left = copy.size();
    std::string out;
    out.reserve(input.size() + input.size() / 2);
    if (!converter.Run(in, left, out))
        return std::nullopt;
    return out;
}

std::string Utf8ToGbk(std::string_view utf8)
{
    Converter converter("GBK", "UTF-8");
    if (!converter.ok())
        return std::string(utf8);
    std::string copy(utf8);
    char *in = copy.data();
    size_t left = copy.size();
    std::string out;
    out.reserve(utf8.size());
    while (!converter.Run(in, left, out)) {
        // Skip the character iconv refused (a whole sequence when it looks like one).
        const size_t skip = std::min(left, Utf8SequenceLength(static_cast<unsigned char>(*in)));
        in += skip;
        left -= skip;
        out.push_back('?');
    }
    return out;
}

} // namespace movra
