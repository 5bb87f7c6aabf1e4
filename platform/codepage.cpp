#include "platform/codepage.h"

#include <cerrno>
#include <iconv.h>

namespace movra {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

// One iconv descriptor per conversion call: cheap, and safe on any thread.
class Iconv {
public:
    Iconv(const char *to, const char *from) : m_cd(iconv_open(to, from)) {}
    ~Iconv()
    {
        if (valid())
            iconv_close(m_cd);
    }
    Iconv(const Iconv &) = delete;
    Iconv &operator=(const Iconv &) = delete;
    bool valid() const { return m_cd != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return m_cd; }

private:
    iconv_t m_cd;
};

} // namespace

std::u16string GbkToUtf16(std::string_view gbk)
{
    std::u16string out;
    out.reserve(gbk.size());
    Iconv cd("UTF-16LE", "GBK");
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

std::string Utf8ToGbk(std::string_view utf8)
{
    std::string out;
    Iconv cd("GBK//TRANSLIT", "UTF-8");
    if (!cd.valid())
        return std::string(utf8);
    out.resize(utf8.size() * 2 + 4);
    char *inPtr = const_cast<char *>(utf8.data());
    size_t inLeft = utf8.size();
    char *outPtr = out.data();
    size_t outLeft = out.size();
    while (inLeft > 0) {
        if (iconv(cd.get(), &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1))
            break;
        if (errno == E2BIG)
            break; // cannot happen: two GBK bytes never exceed the UTF-8 length
        // Not convertible or broken UTF-8: one '?' and skip the sequence.
        if (outLeft == 0)
            break;
        *outPtr++ = '?';
        --outLeft;
        ++inPtr;
        --inLeft;
        while (inLeft > 0 && (static_cast<unsigned char>(*inPtr) & 0xC0) == 0x80) {
            ++inPtr;
            --inLeft;
        }
    }
    out.resize(out.size() - outLeft);
    return out;
}

QString QStringFromGbk(std::string_view gbk)
{
    const std::u16string utf16 = GbkToUtf16(gbk);
    return QString(reinterpret_cast<const QChar *>(utf16.data()), static_cast<qsizetype>(utf16.size()));
}

std::string QStringToGbk(const QString &text)
{
    return Utf8ToGbk(text.toStdString());
}

} // namespace movra
