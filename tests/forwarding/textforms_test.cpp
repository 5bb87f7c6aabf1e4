// The two text forms the post depends on: the enriched alarm's compact JSON with the
// program's number rule, and the GBK to UTF-8 conversion of the body.
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "forwarding/ansitoutf8.h"
#include "forwarding/compactjson.h"
#include "platform/jsonptr.h"

namespace {

struct NumberCase {
    const char *json;
    const char *printed;
};

// Each branch of the rule and the edges between them, as the alarm's JSON gives them.
const NumberCase kNumbers[] = {
    {"0", "0"},
    {"-0", "0"},
    {"0.0", "0"},
    {"7", "7"},
    {"-3", "-3"},
    {"2147483647", "2147483647"},
    {"-2147483648", "-2147483648"},
    {"2147483648", "2147483648"},
    {"-2147483649", "-2147483649"},
    {"1e10", "10000000000"},
    {"-1.5e10", "-15000000000"},
    {"1e59", "99999999999999997168788049560464200849936328366177157906432"},
    {"1e60", "1.000000e+60"},
    {"3.5", "3.500000"},
    {"-3.9", "-3.900000"},
    {"0.1", "0.100000"},
    {"0.000001", "0.000001"},
    {"1e-7", "1.000000e-07"},
    {"-1e-7", "-1.000000e-07"},
    {"1e-17", "1.000000e-17"},
    {"999999999.5", "999999999.500000"},
    {"1000000000.5", "1.000000e+09"},
    {"123456.0000001", "123456.000000"},
    {"1e400", "null"}, // JSON has no infinity
    {"-1e400", "null"},
};

TEST(CompactJson, NumbersFollowTheRule)
{
    for (const NumberCase &c : kNumbers) {
        SCOPED_TRACE(c.json);
        const movra::JsonPtr number(cJSON_Parse(c.json));
        ASSERT_NE(number, nullptr);
        EXPECT_EQ(movra::FormatJsonNumber(number->valuedouble), c.printed);
        EXPECT_EQ(movra::PrintCompact(number.get()), c.printed);
    }
}

TEST(CompactJson, TreeKeepsOrderKeysAndEscapes)
{
    // Nested numbers, duplicate keys kept in place, control bytes in lower-case \u
    // escapes, 0x7F, the slash and GBK bytes unchanged.
    const std::string text = "{\"Key\":[1.25,{\"n\":-7,\"n\":2e9}],\"s\":\"a\\u001b\\u0001\\t\\\"/\x7f\xb2\xd6\\\\\","
                             "\"t\":true,\"f\":false,\"z\":null,\"o\":{},\"e\":[]}";
    const movra::JsonPtr tree(cJSON_Parse(text.c_str()));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(movra::PrintCompact(tree.get()), "{\"Key\":[1.250000,{\"n\":-7,\"n\":2000000000}],\"s\":\"a\\u001b\\u0001\\t\\\"/\x7f"
                                         "\xb2\xd6\\\\\",\"t\":true,\"f\":false,\"z\":null,\"o\":{},\"e\":[]}");
}

struct TextCase {
    const char *name;
    std::string gbk;
    std::string utf8;
};

const std::string kReplacement = "\xEF\xBF\xBD";

// Valid text converts character for character as code page 936 reads it; a byte that
// starts no character never stops the conversion nor swallows the ASCII after it.
const TextCase kTexts[] = {
    {"ascii form characters", R"(key={"a":"&+%=?/ "})", R"(key={"a":"&+%=?/ "})"},
    {"chinese", "\xb2\xd6\xbf\xe2\xba\xec\xcd\xe2", u8"仓库红外"},
    {"symbols of the table", "\xa1\xa4\xa1\xaa\xa8\x44\xa3\xa8", u8"\u00b7\u2014\u2015\uff08"},
    {"0x80 is the euro sign", "a\x80z", u8"a\u20acz"},
    {"0xFF is the last private-use character", "a\xffz", u8"a\uf8f5z"},
    {"lead byte before a quote", "\"\x81\"}", "\"" + kReplacement + "\"}"},
    {"lead byte at the end", "ab\xb2", "ab" + kReplacement},
    {"lead byte before 0x7F", "\xb2\x7f", kReplacement + "\x7f"},
    {"user-defined characters", "\xaa\xa1\xaf\xfe\xf8\xa1\xfe\xfe\xa1\x40\xa7\xa0\xb2\xd6",
     u8"\ue000\ue233\ue234\ue4c5\ue4c6\ue765仓"},
    {"pairs after the user-defined areas are private use too", "\xa2\xab\xd7\xfa\xb2\xd6", u8"\ue766\ue810仓"},
    {"four-byte GB18030 form is not GBK", "\x81\x30\x81\x30", kReplacement + "0" + kReplacement + "0"},
    {"empty", "", ""},
};

TEST(AnsiToUtf8, ConvertsGbkAndReplacesInvalidBytes)
{
    for (const TextCase &c : kTexts) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(movra::AnsiToUtf8(c.gbk.c_str()), c.utf8);
    }
}

TEST(AnsiToUtf8, HalvesComposeAndStopAtTheFirstZero)
{
    const char text[] = "\xb2\xd6\0after";
    EXPECT_EQ(movra::AnsiToWide(text), u"仓");
    EXPECT_EQ(movra::WideToUtf8(u"仓\xd800x"), u8"仓\ufffdx");
    EXPECT_EQ(movra::AnsiToUtf8(text), u8"仓");
    EXPECT_EQ(movra::AnsiToUtf8(nullptr), "");
}

} // namespace
