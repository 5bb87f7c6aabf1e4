// Every document of the XML form parsed by libxml2, as a reader of the declared
// encoding does: hostile messages, and every character of code page 936 as a key
// and as a text. Narrow literals are GBK here, as the messages are; what libxml2
// hands back is UTF-8 (u8 literals).
#include "movraclient/xmlexport.h"
#include "platform/gbk.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>

namespace {

struct FreeDoc {
    void operator()(xmlDoc *doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, FreeDoc>;

// Both readings of XML 1.0 names: the current edition and the one before it.
const int kEditions[] = {0, XML_PARSE_OLD10};

// The parsed document, or nothing with libxml2's complaint in `error`.
DocPtr Parse(const std::string &xml, int edition, std::string &error)
{
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    DocPtr doc(xmlCtxtReadMemory(context, xml.data(), static_cast<int>(xml.size()), "message.xml", nullptr,
                                 XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | edition));
    if (!doc || !context->wellFormed) {
        error = context->lastError.message != nullptr ? context->lastError.message : "not well-formed";
        doc.reset();
    }
    xmlFreeParserCtxt(context);
    return doc;
}

std::string Text(xmlChar *owned)
{
    std::string text = owned != nullptr ? reinterpret_cast<const char *>(owned) : "";
    xmlFree(owned);
    return text;
}

const xmlNode *FirstElement(const xmlNode *node)
{
    while (node != nullptr && node->type != XML_ELEMENT_NODE)
        node = node->next;
    return node;
}

// The key an element stands for: its name, or its name attribute in the member form.
std::string KeyOf(const xmlNode *element)
{
    const std::string name = reinterpret_cast<const char *>(element->name);
    if (name != "member")
        return name;
    return Text(xmlGetProp(element, reinterpret_cast<const xmlChar *>("name")));
}

// Messages that once made documents no reader accepts: keys that are no XML names in
// one edition or another, bytes outside GBK as readers know it, characters without a
// GBK form, markup and control characters, text that is not JSON.
const char *const kHostile[] = {
    "{\"×\":1,\"÷\":2,\"·\":3,\"　\":4,\"“”\":5,\"—\":6,\"…\":7,\"①\":8,\"─\":9}",
    "{\"■\":1,\"★\":2,\"←\":3,\"∑\":4,\"°\":5,\"±\":6,\"§\":7,\"a×b\":8,\"a·b\":9}",
    "{\"（\":1,\"Ａ\":2,\"、\":3,\"ア\":4,\"α\":5,\"Я\":6,\"〇\":7,\"ⅰ\":8,\"ü\":9}",
    "{\"\xAA\xA1\":\"\xAA\xA1\",\"\xA2\xAB\":\"\xFE\xA0\",\"\xFF\":\"\xFF\",\"\x80\":\"\x80\"}",
    "{\"a\xAA\xA1\":1,\"a\x80\":2,\"t\":\"x\x81\",\"u\":\"\x81\"}",
    "{\"\":1,\"1a\":2,\"-a\":3,\".a\":4,\"x:y\":5,\":\":6,\"xml\":7,\"a b\":8}",
    "{\"a\\\"<>&'\":1,\"a\\tb\":2,\"a\\r\\nb\":\"\\r\\n\\t\",\"]]>\":\"]]>\",\"<!--\":\"-->\"}",
    "{\"t\":\"\\u0000x\",\"u\":\"\\u0001\\u001f\\u007f\\u0085\",\"v\":\"\\ufffe\\uffff\\ufffd\"}",
    "{\"t\":\"\\ud83d\\ude00\\u00ad\\u2028\\u20ac\\ue000\\uf8f5\",\"\\u00ad\":1,\"\\u20ac\":2}",
    "{\"t\":\"\\ud800\"}",
    "{\"\\u0001\":1,\"\\ud83d\\ude00\":2,\"\\ue000\":3,\"\\uffff\":4}",
    "{\"k\":[[{\"×\":[\"\xFF\"]}],{\"\x81\":null}],\"&#0;\":\"&#0;<![CDATA[x]]><?xml?>\"}",
    "\xFF\x80<&>]]>\x81",
    "alarm \x81",
    "\x01\x02\x1b[0m",
    "[\"\xAA\xA1\",{\"\xA1\xA4\":\"\xA1\xA4\"}]",
    "\"\xA8\xBF\xA9\x89\"",
    "{\"防区\":[{\"zoneNo\":\"1\",\"zoneName\":\"前门\xFF\"}]}",
    "",
};

TEST(XmlExportWellFormed, EveryHostileMessage)
{
    for (const char *message : kHostile) {
        const std::string xml = movraxml::JsonToXml(message);
        for (const int edition : kEditions) {
            std::string error;
            const DocPtr doc = Parse(xml, edition, error);
            EXPECT_TRUE(doc) << error << " in " << xml << (edition ? " (earlier edition)" : "");
            if (doc) {
                EXPECT_STREQ(reinterpret_cast<const char *>(doc->encoding), "GBK");
            }
        }
    }
}

// Each character of the code page, as a whole key, after a letter in a key, and as
// text: the document is well-formed and a reader gets every character back.
TEST(XmlExportWellFormed, EveryCharacterOfTheCodePageAsKeyAndText)
{
    std::vector<std::string> characters = {"\x80", "\xFF"};
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail != 0x7F)
                characters.push_back({static_cast<char>(lead), static_cast<char>(trail)});
        }
    }
    int wrong = 0;
    for (const std::string &c : characters) {
        const std::string xml = movraxml::JsonToXml("{\"" + c + "\":\"" + c + "\",\"a" + c + "\":\"x" + c + "y\"}");
        const std::string utf8 = movra::GbkToUtf8(c);
        for (const int edition : kEditions) {
            std::string error;
            const DocPtr doc = Parse(xml, edition, error);
            const xmlNode *first = doc ? FirstElement(xmlDocGetRootElement(doc.get())->children) : nullptr;
            const xmlNode *second = first != nullptr ? FirstElement(first->next) : nullptr;
            const bool right = second != nullptr && KeyOf(first) == utf8 &&
                               Text(xmlNodeGetContent(first)) == utf8 && KeyOf(second) == "a" + utf8 &&
                               Text(xmlNodeGetContent(second)) == "x" + utf8 + "y";
            if (!right && ++wrong <= 10)
                ADD_FAILURE() << xml << ": " << (doc ? "characters changed" : error);
        }
    }
    EXPECT_EQ(wrong, 0);
}

} // namespace
