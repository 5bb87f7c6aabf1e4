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


} // namespace

std::u16string GbkToUtf16(std::string_view gbk)
{
    std::u16string out;
    out.reserve(gbk.size());
    Converter cd("UTF-16LE", "GBK");
    size_t i = 0;
    while (i < gbk.size()) {
        const auto byte = static_cast<unsigned char>(gbk[i]);
        if (byte < 0x80) {
            out.push_back(static_cast<char16_t>(byte));
            ++i;
            continue;
        }
        if (byte == 0x80) {
            out.push_back(u'\u20AC');
            ++i;
            continue;
        }
        // Convert one double-byte character at a time so an invalid pair costs
        // only its lead byte.
        char in[2] = {gbk[i], i + 1 < gbk.size() ? gbk[i + 1] : '\0'};
        char *inPtr = in;
        size_t inLeft = i + 1 < gbk.size() ? 2 : 1;
        char16_t unit[2] = {0, 0};
        char *outPtr = reinterpret_cast<char *>(unit);
        size_t outLeft = sizeof unit;
        iconv(cd.get(), nullptr, nullptr, nullptr, nullptr);
        const size_t rc = iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft);
        const size_t consumed = static_cast<size_t>(inPtr - in);
        if (rc == static_cast<size_t>(-1) || consumed != 2) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        const size_t units = (sizeof unit - outLeft) / sizeof(char16_t);
        out.append(unit, units);
        i += 2;
    }
    return out;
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
