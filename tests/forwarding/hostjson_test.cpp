// Host texts read as JSON: what cJSON parses stays cJSON's tree, and a text that fails
// only because a GBK character's second byte 0x5C was read as a backslash gives the
// tree the host meant, the one the same text with that byte doubled gives.
#include <cstring>
#include <string>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "forwarding/hostjson.h"
#include "platform/jsonptr.h"

namespace {

struct Case {
    const char *name;
    std::string text;       // GBK, as the host sends it (淺 is 9C 5C)
    const char *sameTreeAs; // a text cJSON parses to the expected tree; null: no tree
    const char *rest;       // what the parse end leaves of the text; null: where cJSON's own parse stops
};

const Case kCases[] = {
    // Texts cJSON parses: its tree and its parse end, whatever the bytes mean.
    {"plain GBK text", R"({"areaName":"仓库","n":[1,2.5,true,null],"e":{}} tail)",
     R"({"areaName":"仓库","n":[1,2.5,true,null],"e":{}})", nullptr},
    {"trail byte doubled, as a byte-wise printer writes it", R"({"eventname":"淺\水区入侵"})",
     R"({"eventname":"淺\水区入侵"})", nullptr},
    {"trail byte that cJSON reads as an escape", R"({"n":"淺n"})", "{\"n\":\"\x9C\\n\"}", nullptr},

    // A trail byte 0x5C that breaks the text: read as the host meant it.
    {"in a value", R"({"eventname":"淺水区入侵","partcode":2})", R"({"eventname":"淺\水区入侵","partcode":2})", ""},
    {"before a closing quote", R"({"a":"淺","b":"x"})", R"({"a":"淺\","b":"x"})", ""},
    {"in keys, arrays and nested objects", R"({"淺水":["淺滩",{"x":"淺"}],"y":1})",
     R"({"淺\水":["淺\滩",{"x":"淺\"}],"y":1})", ""},
    {"in a text that is one string", R"("淺水")", R"("淺\水")", ""},
    {"with text after the value", R"({"a":"淺"} and more 淺)", R"({"a":"淺\"})", " and more 淺"},
    // Escapes of characters GBK holds become GBK; the others keep cJSON's UTF-8.
    {"with \\u escapes", R"({"a":"淺水\u4e2d\u00e9\u20ac\u6dfa\ud83d\ude00","k\u6c34":0})",
     R"({"a":"淺\水中é)" "\x80" R"(淺\\ud83d\ude00","k水":0})", ""},

    // No second chance: cJSON's failure and where it stopped.
    {"broken text without a trail byte 0x5C", R"({"a":"仓库",})", nullptr, nullptr},
    {"not code page 936: a stray lead byte", "{\"a\":\"淺水\",\"b\":\"\x81\"}", nullptr, nullptr},
    {"a lead byte at the end", "{\"a\":\"淺水\"}\x81", nullptr, nullptr},
    {"broken both ways", R"({"a":"淺水")", nullptr, nullptr},
    {"empty text", "", nullptr, nullptr},
};

TEST(HostJson, ParsesAsCJsonOrAsTheHostMeant)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const char *end = nullptr;
        const movra::JsonPtr tree = movra::ParseHostJson(c.text.c_str(), &end);
        const char *cjsonEnd = nullptr;
        const movra::JsonPtr cjsonTree(cJSON_ParseWithOpts(c.text.c_str(), &cjsonEnd, false));

        if (c.sameTreeAs) {
            const movra::JsonPtr expected(cJSON_Parse(c.sameTreeAs));
            ASSERT_NE(expected, nullptr) << "the expectation itself must parse";
            ASSERT_NE(tree, nullptr);
            EXPECT_EQ(movra::PrintUnformatted(tree.get()), movra::PrintUnformatted(expected.get()));
        } else {
            EXPECT_EQ(tree, nullptr);
        }
        if (c.rest) {
            EXPECT_EQ(cjsonTree, nullptr) << "a second chance only for what cJSON refuses";
            EXPECT_EQ(end, c.text.c_str() + c.text.size() - std::strlen(c.rest));
        } else {
            EXPECT_EQ(end, cjsonEnd);
        }
    }
}

TEST(HostJson, NullTextGivesNothingAndLeavesTheEndAlone)
{
    const char *const untouched = "x";
    const char *end = untouched;
    EXPECT_EQ(movra::ParseHostJson(nullptr, &end), nullptr);
    EXPECT_EQ(end, untouched);
    EXPECT_NE(movra::ParseHostJson(R"({"a":"淺水"})"), nullptr) << "the end is optional";
}

} // namespace
