// Code page 936 both ways, checked over every input against ICU's own table
// (`windows-936-2000`) read through a different path than the program's: a fresh
// converter per input, one character at a time (ucnv_getNextUChar), and
// UTF-16 straight into ucnv_fromUChars. glibc's GBK, written by other people, is a
// second witness wherever it holds the character.
#include "platform/gbk.h"

#include <gtest/gtest.h>

#include <iconv.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Lets unique_ptr close the converter on every way out of a test, including the early return of a
// failed ASSERT.
struct CloseConverter {
    void operator()(UConverter *converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, CloseConverter>;

// ASSERT macros cannot be used in a function that returns a value, so a failure is recorded here
// with EXPECT and the caller stops the test by asserting on the pointer.
ConverterPtr OpenCodePage()
{
    UErrorCode status = U_ZERO_ERROR;
    ConverterPtr converter(ucnv_open("windows-936-2000", &status));
    EXPECT_TRUE(U_SUCCESS(status)) << u_errorName(status);
    return converter;
}

std::string Hex(std::string_view bytes)
{
    std::string out;
    // Two digits, a blank and the terminating zero fill the four bytes.
    char part[4];
    for (const char byte : bytes) {
        // Without the cast a byte from 0x80 up would be negative where char is signed, and would
        // print as FFFFFF81 instead of 81.
        std::snprintf(part, sizeof part, "%02X ", static_cast<unsigned char>(byte));
        out += part;
    }
    return out;
}

// Prints UTF-16 units, not characters: U+1F600 appears as "U+D83D U+DE00 ". One unit takes seven
// characters and the terminating zero, which fills part.
std::string Hex(std::u16string_view units)
{
    std::string out;
    char part[8];
    for (const char16_t unit : units) {
        std::snprintf(part, sizeof part, "U+%04X ", static_cast<unsigned>(unit));
        out += part;
    }
    return out;
}

// ICU's reading of the bytes, character by character, on a converter that has read nothing.
std::u16string IcuDecode(UConverter *converter, std::string_view bytes)
{
    // The converter is shared by all inputs of a test, so the reset drops whatever an earlier
    // input left half read.
    ucnv_reset(converter);
    std::u16string out;
    const char *source = bytes.data();
    const char *end = bytes.data() + bytes.size();
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        const UChar32 c = ucnv_getNextUChar(converter, &source, end, &status);
        // This status is how ucnv_getNextUChar reports the end of the input, so it is the normal
        // way out of the loop and is tested ahead of the failure check. An empty input returns an
        // empty text here.
        if (status == U_INDEX_OUTOFBOUNDS_ERROR)
            return out;
        EXPECT_TRUE(U_SUCCESS(status)) << Hex(bytes) << u_errorName(status);
        if (U_FAILURE(status))
            return out;
        // A character above U+FFFF takes two units in UTF-16, the lead surrogate first.
        if (c > 0xFFFF) {
            out.push_back(static_cast<char16_t>(U16_LEAD(c)));
            out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
}

// Called with one character at a time, so the 64 bytes are ample. A character the code page lacks
// is not an error here: the converter writes its substitute, and the program's result is compared
// with that.
std::string IcuEncode(UConverter *converter, std::u16string_view text)
{
    char out[64];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucnv_fromUChars(converter, out, sizeof out, reinterpret_cast<const UChar *>(text.data()),
                                           static_cast<int32_t>(text.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << Hex(text) << u_errorName(status);
    return std::string(out, static_cast<size_t>(length));
}

// The text must be well-formed, since a lone surrogate makes u_strToUTF8 fail. A UTF-16 unit takes
// at most three bytes in UTF-8, so the buffer holds any text of up to 21 units.
std::string Utf8Of(std::u16string_view text)
{
    char out[64];
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8(out, sizeof out, &length, reinterpret_cast<const UChar *>(text.data()),
                static_cast<int32_t>(text.size()), &status);
    EXPECT_TRUE(U_SUCCESS(status)) << Hex(text);
    return std::string(out, static_cast<size_t>(length));
}

// Every single byte and every byte pair.
std::vector<std::string> AllShortInputs()
{
    std::vector<std::string> inputs;
    inputs.reserve(256 + 65536);
    // Strings are built from a count or a list of chars, never from a C string, so the inputs with
    // a zero byte keep their full length.
    for (int first = 0; first < 256; ++first)
        inputs.emplace_back(1, static_cast<char>(first));
    for (int first = 0; first < 256; ++first) {
        for (int second = 0; second < 256; ++second)
            inputs.push_back({static_cast<char>(first), static_cast<char>(second)});
    }
    return inputs;
}

TEST(CodePage936, DecodesEveryByteAndPairAsIcuReadsIt)
{
    const ConverterPtr icu = OpenCodePage();
    ASSERT_TRUE(icu);
    int differ = 0;
    for (const std::string &input : AllShortInputs()) {
        const std::u16string expected = IcuDecode(icu.get(), input);
        const std::u16string actual = movra::GbkToUtf16(input);
        // The UTF-8 form must say the same.
        if ((actual != expected || movra::GbkToUtf8(input) != Utf8Of(expected)) && ++differ <= 10)
            ADD_FAILURE() << Hex(input) << "gives " << Hex(actual) << "ICU " << Hex(expected);
    }
    EXPECT_EQ(differ, 0) << "inputs read differently from ICU";
}

TEST(CodePage936, EncodesEveryCharacterAsIcuWritesIt)
{
    const ConverterPtr icu = OpenCodePage();
    ASSERT_TRUE(icu);
    int differ = 0;
    // Takes every code point up to U+FFFF, then one in 0x1001: 0x10000, 0x11001, 0x12002 and so
    // on. The odd step changes the low bits as well as the plane, and keeps the upper range to 256
    // samples.
    for (char32_t c = 0; c <= 0x10FFFF; c += c < 0x10000 ? 1 : 0x1001) {
        // Surrogates are not characters by themselves, and Utf8Of would fail on them.
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        std::u16string text;
        if (c > 0xFFFF) {
            text = {static_cast<char16_t>(U16_LEAD(c)), static_cast<char16_t>(U16_TRAIL(c))};
        } else {
            text = {static_cast<char16_t>(c)};
        }
        const std::string expected = IcuEncode(icu.get(), text);
        const std::string actual = movra::Utf8ToGbk(Utf8Of(text));
        if (actual != expected && ++differ <= 10)
            ADD_FAILURE() << Hex(text) << "gives " << Hex(actual) << "ICU " << Hex(expected);
    }
    EXPECT_EQ(differ, 0) << "characters written differently from ICU";
}

TEST(CodePage936, EveryCharacterTheDecoderYieldsComesBack)
{
    int characters = 0;
    int lost = 0;
    for (const std::string &input : AllShortInputs()) {
        const std::u16string text = movra::GbkToUtf16(input);
        // U+FFFD marks an input with a byte that starts no character. The original byte is lost
        // there, so nothing could come back.
        if (text.find(u'\uFFFD') != std::u16string::npos)
            continue;
        ++characters;
        const std::string back = movra::Utf8ToGbk(movra::GbkToUtf8(input));
        if (back != input && ++lost <= 10)
            ADD_FAILURE() << Hex(input) << "comes back as " << Hex(back);
        // The exact conversion must also succeed and give the same bytes. It shares the counter,
        // so one input can be counted twice.
        const auto exact = movra::Utf8ToGbkExact(movra::GbkToUtf8(input));
        if ((!exact || *exact != input) && ++lost <= 10)
            ADD_FAILURE() << Hex(input) << "is refused or changed by the exact conversion";
    }
    EXPECT_EQ(lost, 0);
    // 128 single bytes as ASCII, 0x80, 0xFF, and each pair after a single byte.
    EXPECT_GT(characters, 24000);
}

// The exact reading refuses just the inputs that the substituting one gives U+FFFD
// for (a lead byte without a trail byte that pairs with it) and reads the rest alike.
TEST(CodePage936, ExactDecodingRefusesWhatStartsNoCharacter)
{
    int refused = 0;
    int differ = 0;
    for (const std::string &input : AllShortInputs()) {
        const bool readable = movra::GbkToUtf16(input).find(u'\uFFFD') == std::u16string::npos;
        const auto exact = movra::GbkToUtf8Exact(input);
        refused += exact ? 0 : 1;
        // For a readable input the exact result must be present and equal to the substituting one.
        // For an unreadable one it must be absent.
        if ((readable ? exact != movra::GbkToUtf8(input) : exact.has_value()) && ++differ <= 10)
            ADD_FAILURE() << Hex(input) << (exact ? "read as " + *exact : std::string("refused"));
    }
    EXPECT_EQ(differ, 0);
    EXPECT_GT(refused, 0);
    // The literal is split before "a" because a hexadecimal escape takes every hex digit that
    // follows, and "\x5Ca" would be read as one value.
    EXPECT_EQ(movra::GbkToUtf8Exact("\xB2\xD6\x9C\x5C" "a"), std::optional<std::string>(u8"仓淺a"));
    EXPECT_EQ(movra::GbkToUtf8Exact("\xB2\xD6\x81"), std::nullopt) << "a lead byte at the end";
    EXPECT_EQ(movra::GbkToUtf8Exact("\x81\"}"), std::nullopt) << "a lead byte before a quote";
}

// glibc's GBK lacks the euro sign and the private-use characters but agrees on the rest.
TEST(CodePage936, AgreesWithGlibcGbkWhereverItHoldsThePair)
{
    // UTF-16LE fixes the byte order, so iconv writes no byte order mark ahead of the character.
    const iconv_t glibc = iconv_open("UTF-16LE", "GBK");
    ASSERT_NE(glibc, reinterpret_cast<iconv_t>(-1));
    int held = 0;
    int differ = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        // The range includes 0x7F, which is no trail byte, along with pairs glibc does not hold.
        // These are skipped below when iconv refuses them.
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            char wide[8];
            char *in = pair;
            char *out = wide;
            size_t inLeft = 2;
            size_t outLeft = sizeof wide;
            // Null arguments put the descriptor back into its initial state, so a refused pair
            // cannot affect the next one.
            iconv(glibc, nullptr, nullptr, nullptr, nullptr);
            if (iconv(glibc, &in, &inLeft, &out, &outLeft) == static_cast<size_t>(-1) || inLeft != 0)
                continue;
            ++held;
            // Joins the two bytes with the low one first: D3 4E becomes 0x4ED3. The casts keep
            // bytes from 0x80 up from being sign-extended into the other half.
            const std::u16string theirs(1, static_cast<char16_t>(static_cast<unsigned char>(wide[0]) |
                                                                 static_cast<unsigned char>(wide[1]) << 8));
            if (movra::GbkToUtf16(std::string_view(pair, 2)) != theirs && ++differ <= 10)
                ADD_FAILURE() << Hex(std::string_view(pair, 2)) << "differs from glibc";
        }
    }
    iconv_close(glibc);
    EXPECT_EQ(differ, 0);
    // Makes sure that glibc held most of the 126 * 191 = 24066 pairs tried, so agreement is not
    // the result of skipping them.
    EXPECT_GT(held, 21000);
}

// One row of the table below: name labels a failure, gbk is the input and text is what it must
// decode to. Rows whose text has no U+FFFD are also checked in the other direction.
struct Known {
    const char *name;
    std::string gbk;
    std::u16string text;
};

// Mappings people rely on, written out: they catch a wrong table behind the right name.
const Known kKnown[] = {
    {"ascii", "a{\"}\\", u"a{\"}\\"},
    {"0x80 is the euro sign", "\x80", u"\u20AC"},
    {"0xFF is the last private-use character", "\xFF", u"\uF8F5"},
    {"chinese", "\xB2\xD6\xBF\xE2", u"仓库"},
    {"trail byte 0x5C", "\x9C\x5C", u"淺"},
    {"symbols", "\xA1\xA4\xA1\xAA\xA8\x44", u"\u00B7\u2014\u2015"},
    {"user-defined areas", "\xAA\xA1\xFE\xFE\xA1\x40\xA7\xA0", u"\uE000\uE4C5\uE4C6\uE765"},
    {"pairs after the user-defined areas", "\xA2\xAB\xD7\xFA\xFE\xA0", u"\uE766\uE810\uE864"},
    {"lead byte before a quote", "\x81\"}", u"\uFFFD\"}"},
    {"lead byte before 0x7F", "\xB2\x7F", u"\uFFFD\x7F"},
    {"lead byte at the end", "ab\xB2", u"ab\uFFFD"},
    {"four-byte GB18030 form is not code page 936", "\x81\x30\x81\x30", u"\uFFFD0\uFFFD0"},
};

TEST(CodePage936, KnownMappingsBothWays)
{
    for (const Known &k : kKnown) {
        SCOPED_TRACE(k.name);
        // Both sides go through Hex so that a failure shows code units rather than unprintable
        // text.
        EXPECT_EQ(Hex(movra::GbkToUtf16(k.gbk)), Hex(k.text));
        // A text with U+FFFD does not say which byte it replaced, so it cannot be turned back into
        // the original bytes.
        if (k.text.find(u'\uFFFD') == std::u16string::npos) {
            EXPECT_EQ(Hex(movra::Utf8ToGbk(Utf8Of(k.text))), Hex(k.gbk));
        }
    }
}

// These rows are checked from UTF-8 to code page 936 alone, since a '?' cannot be traced back to
// what it replaced.
struct Encoding {
    const char *name;
    std::string utf8;
    std::string gbk;
};

// What code page 936 cannot hold, and UTF-8 that is broken: one '?' for each
// character or broken piece, and whatever follows it survives.
const Encoding kEncodings[] = {
    {"a cut character keeps what follows", "\xE4\xB8" "A", "?A"},
    {"character outside the code page", u8"\U0001F600 ok", "? ok"},
    {"stray continuation bytes", "a\x80\xBFz", "a??z"},
    {"overlong form", "\xC0\xAF", "??"},
    {"encoded surrogate", "\xED\xA0\x80x", "???x"},
    {"lone lead at the end", "ok\xE6", "ok?"},
    {"private use and euro", u8"\uE000\u20AC\uF8F5", "\xAA\xA1\x80\xFF"},
};

TEST(CodePage936, EncodesBrokenAndForeignText)
{
    for (const Encoding &e : kEncodings) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(Hex(movra::Utf8ToGbk(e.utf8)), Hex(e.gbk));
    }
    EXPECT_EQ(movra::Utf8ToGbkExact(u8"仓库\uE000"), std::optional<std::string>("\xB2\xD6\xBF\xE2\xAA\xA1"));
    // One character without a mapping refuses the whole text, where the substituting form would
    // give "a?".
    EXPECT_EQ(movra::Utf8ToGbkExact(u8"a\U0001F600"), std::nullopt);
    EXPECT_EQ(movra::Utf8ToGbkExact("a\xE4\xB8"), std::nullopt);
    EXPECT_EQ(movra::Utf16ToUtf8(u"仓\xD800x\xDC00"), u8"仓\uFFFDx\uFFFD");
    // The target encoding comes first and the source second. U+00FF and U+0080 become the single
    // bytes FF and 80, U+0100 has no place in ISO-8859-1, and the last text is not valid UTF-8.
    EXPECT_EQ(movra::ConvertExact("ISO-8859-1", "UTF-8", u8"a\u00ff\u0080"), std::optional<std::string>("a\xFF\x80"));
    EXPECT_EQ(movra::ConvertExact("ISO-8859-1", "UTF-8", u8"a\u0100"), std::nullopt);
    EXPECT_EQ(movra::ConvertExact("ISO-8859-1", "UTF-8", "a\xFF"), std::nullopt);
}

// A conversion that ends inside a character must leave nothing behind for the next one,
// and threads converting at once must not disturb each other.
TEST(CodePage936, NoStateCarriesOverBetweenCallsOrThreads)
{
    // The two bytes together are the character 仓. If the first call kept its lead byte, the second
    // would complete it instead of giving U+FFFD.
    EXPECT_EQ(movra::GbkToUtf16("\xB2"), u"\uFFFD");
    EXPECT_EQ(movra::GbkToUtf16("\xD6"), u"\uFFFD");
    // The same trap for UTF-8: E4 B8 followed by 93 is U+4E13, so a leftover from the first call
    // would turn the second '?' into a real character. The pair is repeated below with the exact
    // conversion going first.
    EXPECT_EQ(movra::Utf8ToGbk("\xE4\xB8"), "?");
    EXPECT_EQ(movra::Utf8ToGbk("\x93"), "?");
    EXPECT_EQ(movra::Utf8ToGbkExact("\xE4\xB8"), std::nullopt);
    EXPECT_EQ(movra::Utf8ToGbk("\x93"), "?");

    // Long enough to pass through any internal buffer several times.
    std::string gbk;
    std::u16string text;
    for (int i = 0; i < 40000; ++i) {
        // Each round adds six bytes that decode to four units, 240000 bytes and 160000 units in
        // all. The literal is split because "\xD6a" would be read as one escape.
        gbk += "\xB2\xD6" "a\x80\xA2\xAB";
        text += u"仓a\u20AC\uE766";
    }
    std::vector<std::thread> threads;
    // One counter per thread, with the vector sized before any thread starts, so the threads write
    // to separate elements and need no lock.
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        // The index is captured by value because the loop changes it. The shared texts are
        // captured by reference and just read.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                if (movra::GbkToUtf16(gbk) != text)
                    ++wrong[t];
                if (movra::Utf8ToGbk(movra::GbkToUtf8(gbk)) != gbk)
                    ++wrong[t];
                // Ends each round on a cut character, so the next round's long conversion would
                // show any state left in this thread.
                if (movra::GbkToUtf16(gbk.substr(0, 1)) != u"\uFFFD")
                    ++wrong[t];
            }
        });
    }
    // All threads must be joined before the counters are read. Destroying a thread that is still
    // joinable would end the program.
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

} // namespace
