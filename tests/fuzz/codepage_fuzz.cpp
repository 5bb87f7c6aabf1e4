// GBK text from the host, turned into UTF-8 for the HTTP service and the window:
// whatever the bytes, the result is valid UTF-8, and every ASCII byte that starts a
// character (is not the second byte of a double-byte pair) comes out unchanged and
// in order, so quotes and braces around a broken character survive.
#include "fuzzcheck.h"
#include "fuzzutf8.h"
#include "platform/gbk.h"

namespace {

bool IsLead(unsigned char byte) { return byte >= 0x81 && byte <= 0xFE; }
bool IsTrail(unsigned char byte) { return (byte >= 0x40 && byte <= 0x7E) || (byte >= 0x80 && byte <= 0xFE); }

// The ASCII bytes that start characters, as code page 936 splits the text.
std::string AsciiCharacters(std::string_view gbk)
{
    std::string ascii;
    for (std::size_t i = 0; i < gbk.size(); ++i) {
        const auto byte = static_cast<unsigned char>(gbk[i]);
        if (byte < 0x80)
            ascii += static_cast<char>(byte);
        else if (IsLead(byte) && i + 1 < gbk.size() && IsTrail(static_cast<unsigned char>(gbk[i + 1])))
            ++i;
    }
    return ascii;
}

std::string AsciiBytes(std::string_view utf8)
{
    std::string ascii;
    for (const char c : utf8)
        if (static_cast<unsigned char>(c) < 0x80)
            ascii += c;
    return ascii;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view gbk(reinterpret_cast<const char *>(data), size);
    const std::string utf8 = movra::GbkToUtf8(gbk);

    MOVRA_FUZZ_EXPECT(movrafuzz::IsUtf8(utf8), "not UTF-8: " + utf8);
    MOVRA_FUZZ_EXPECT(AsciiBytes(utf8) == AsciiCharacters(gbk), "ASCII changed: " + utf8);
    return 0;
}
