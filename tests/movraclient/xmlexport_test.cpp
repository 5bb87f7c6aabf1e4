// The XML form of host messages (export type 2), case by case.
// Narrow literals are GBK here, as the messages are.
#include "movraclient/xmlexport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Expected text is compared byte for byte, so the quotes, the spacing and the lack of a line break
// before the root element are all part of what is checked. A change to the declaration fails every
// row at once.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"GBK\"?>";

// Table-driven: each row goes through JsonToXml on its own and shares no state with the others, so
// rows can be added or moved freely.
TEST(XmlExportTest, Mapping)
{
    // The name serves only to identify a row when it fails; it takes no part in the comparison.
    struct Case {
        const char *name;
        std::string json;
        std::string xmlBody; // after the declaration
    };
    const Case cases[] = {
        {"members become elements in order", R"({"message":"status","connect":1})",
         "<root><message>status</message><connect>1</connect></root>"},
        {"markup characters are escaped", R"({"t":"a<b&c>\"d'e"})",
         "<root><t>a&lt;b&amp;c&gt;&quot;d&apos;e</t></root>"},
        {"an array repeats its key", R"({"k":[1,"two"],"n":0})", "<root><k>1</k><k>two</k><n>0</n></root>"},
        {"an array inside an array becomes items", R"({"k":[[1,2],[3]]})",
         "<root><k><item>1</item><item>2</item></k><k><item>3</item></k></root>"},
        {"an empty array leaves nothing", R"({"k":[],"n":1})", "<root><n>1</n></root>"},
        {"nested objects", R"({"a":{"b":{"c":true}}})", "<root><a><b><c>true</c></b></a></root>"},
        {"null, false, empty object, empty string", R"({"a":null,"b":false,"c":{},"d":""})",
         "<root><a/><b>false</b><c/><d></d></root>"},
        {"numbers as cJSON prints them", R"({"a":-3,"b":1.5,"c":1e3,"d":2147483648})",
         "<root><a>-3</a><b>1.5</b><c>1000</c><d>2147483648</d></root>"},
        {"keys that are not XML names", R"({"1a":1,"a b":2,"":3,"x:y":4,"a\"<":5})",
         "<root><member name=\"1a\">1</member><member name=\"a b\">2</member><member name=\"\">3</member>"
         "<member name=\"x:y\">4</member><member name=\"a&quot;&lt;\">5</member></root>"},
        {"names may hold digits, dots, dashes", R"({"_a.b-1":1})", "<root><_a.b-1>1</_a.b-1></root>"},
        {"line breaks survive in text and names", "{\"t\":\"a\\r\\nb\\tc\",\"x\\ny\":1}",
         "<root><t>a&#13;\nb\tc</t><member name=\"x&#10;y\">1</member></root>"},
        {"other control characters cannot be XML", R"({"t":"a\u0001b\u001f"})", "<root><t>a?b?</t></root>"},
        {"a top-level array", R"([1,{"a":2}])", "<root><item>1</item><item><a>2</a></item></root>"},
        {"a top-level string", R"("x&y")", "<root>x&amp;y</root>"},
        {"text that is not JSON", "alarm <here>", "<root>alarm &lt;here&gt;</root>"},
        {"JSON with trailing garbage is text", R"({"a":1} x)", "<root>{&quot;a&quot;:1} x</root>"},
        {"surrounding white space is fine", " {\"a\":1}\r\n", "<root><a>1</a></root>"},
        {"GBK keys and texts", R"({"防区":[{"zoneNo":"1","zoneName":"前门"}]})",
         "<root><防区><zoneNo>1</zoneNo><zoneName>前门</zoneName></防区></root>"},
        // 淺 is 9C 5C: read byte by byte, its trail would escape the closing quote.
        {"GBK trail byte 0x5C", R"({"name":"淺","n":1})", "<root><name>淺</name><n>1</n></root>"},
        {"euro sign and private use as character references", "{\"t\":\"\xff\x80\xaa\xa1\"}",
         "<root><t>&#xF8F5;&#x20AC;&#xE000;</t></root>"},
        {"a byte that starts no character", "{\"t\":\"a\x81\"}", "<root><t>a?</t></root>"},
        {"keys with symbols of GBK are no names", R"({"×":1,"a·b":2,"①":3,"（":4,"α":5,"\u20ac":6})",
         "<root><member name=\"×\">1</member><member name=\"a·b\">2</member><member name=\"①\">3</member>"
         "<member name=\"（\">4</member><member name=\"α\">5</member><member name=\"&#x20AC;\">6</member></root>"},
        {"escapes of characters GBK lacks", R"({"t":"\ud83d\ude00 ok"})", "<root><t>? ok</t></root>"},
        {"escapes of characters GBK has", R"({"t":"\u529e\u516c"})", "<root><t>办公</t></root>"},
    };
    // EXPECT rather than ASSERT, so a failing row doesn't hide the results of those after it.
    for (const Case &c : cases)
        EXPECT_EQ(movraxml::JsonToXml(c.json), kHead + c.xmlBody) << c.name;
}

} // namespace
