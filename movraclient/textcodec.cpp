#include "movraclient/textcodec.h"

#include <algorithm>
#include <cerrno>
#include <iconv.h>

namespace movratext {

namespace {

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

std::optional<std::string> Convert(const char *to, const char *from, std::string_view input)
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

std::string Utf8ToGbkLossy(std::string_view utf8)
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

} // namespace movratext
