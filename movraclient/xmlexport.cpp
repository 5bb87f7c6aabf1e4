#include "movraclient/xmlexport.h"

#include <cstdio>

#include <unicode/utf8.h>

#include "platform/jsonptr.h"
#include "platform/gbk.h"

namespace movraxml {

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
constexpr char kRootName[] = "root";
constexpr char kArrayItemName[] = "item";
constexpr char kFallbackName[] = "member";

bool IsAsciiLetter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Chinese characters (CJK Unified Ideographs of GBK): name characters in every edition
// of XML 1.0, unlike much of the rest of GBK, which later editions allow and earlier
// ones refuse. Colons are left out to keep clear of namespaces.
bool IsNameStart(char32_t c) { return IsAsciiLetter(c) || c == '_' || (c >= 0x4E00 && c <= 0x9FA5); }
bool IsNameChar(char32_t c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Calls `visit` with each character of UTF-8 text and its bytes; a broken piece reads
// as U+FFFD. Texts are at most one message, far below 2 GiB.
template <typename Visit>
void ForEachCharacter(std::string_view utf8, Visit visit)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        visit(c < 0 ? char32_t{0xFFFD} : static_cast<char32_t>(c),
              utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
}

bool IsXmlName(std::string_view name)
{
    bool valid = !name.empty();
    bool first = true;
    ForEachCharacter(name, [&](char32_t c, std::string_view) {
        valid = valid && (first ? IsNameStart(c) : IsNameChar(c));
        first = false;
    });
    return valid;
}

// The euro sign and the private-use characters are code page 936, but the GBK that
// XML readers know (glibc's, for one) lacks them: they go in as character references.
bool NeedsReference(char32_t c) { return c == 0x20AC || (c >= 0xE000 && c <= 0xF8FF); }

void AppendEscaped(std::string &out, std::string_view utf8, bool attribute)
{
    ForEachCharacter(utf8, [&](char32_t c, std::string_view bytes) {
        switch (c) {
        case '&': out += "&amp;"; return;
        case '<': out += "&lt;"; return;
        case '>': out += "&gt;"; return;
        case '"': out += "&quot;"; return;
        case '\'': out += "&apos;"; return;
        // A parser would turn a bare CR into LF, and LF/TAB in attributes into blanks.
        case '\r': out += "&#13;"; return;
        case '\n': out += attribute ? "&#10;" : "\n"; return;
        case '\t': out += attribute ? "&#9;" : "\t"; return;
        default: break;
        }
        // Other control characters cannot appear in XML 1.0 at all, and a character
        // without a GBK form cannot appear in a GBK document.
        if (c < 0x20 || !movra::GbkHasCharacter(c)) {
            out.push_back('?');
        } else if (NeedsReference(c)) {
            char reference[16];
            std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(c));
            out += reference;
        } else {
            out.append(bytes);
        }
    });
}

class Writer {
public:
    explicit Writer(std::string &out) : m_out(out) {}

    void Element(std::string_view name, const cJSON *value)
    {
        const bool validName = IsXmlName(name);
        m_out.push_back('<');
        if (validName) {
            m_out.append(name);
        } else {
            m_out += kFallbackName;
            m_out += " name=\"";
            AppendEscaped(m_out, name, true);
            m_out.push_back('"');
        }

        if (!OpenContent(value)) {
            m_out += "/>";
            return;
        }
        m_out.push_back('>');
        WriteContent(value);
        m_out += "</";
        m_out.append(validName ? name : std::string_view(kFallbackName));
        m_out.push_back('>');
    }

private:
    // False for values written as an empty element: null, {} and [].
    static bool OpenContent(const cJSON *value)
    {
        if (cJSON_IsObject(value) || cJSON_IsArray(value))
            return value->child != nullptr;
        return cJSON_IsString(value) || cJSON_IsNumber(value) || cJSON_IsBool(value);
    }

    // An array member becomes one element per entry, all named by the key.
    void Member(std::string_view name, const cJSON *value)
    {
        if (cJSON_IsArray(value)) {
            for (const cJSON *entry = value->child; entry != nullptr; entry = entry->next)
                Element(name, entry);
        } else {
            Element(name, value);
        }
    }

    void WriteContent(const cJSON *value)
    {
        if (cJSON_IsObject(value)) {
            for (const cJSON *member = value->child; member != nullptr; member = member->next)
                Member(member->string != nullptr ? member->string : "", member);
        } else if (cJSON_IsArray(value)) {
            // An array inside an array (or at the top) has no key to repeat.
            for (const cJSON *entry = value->child; entry != nullptr; entry = entry->next)
                Element(kArrayItemName, entry);
        } else if (cJSON_IsString(value)) {
            AppendEscaped(m_out, value->valuestring, false);
        } else if (cJSON_IsNumber(value)) {
            m_out += movra::PrintUnformatted(value);
        } else if (cJSON_IsTrue(value)) {
            m_out += "true";
        } else if (cJSON_IsFalse(value)) {
            m_out += "false";
        }
    }

    std::string &m_out;
};

} // namespace

std::string JsonToXml(std::string_view gbkText)
{
    // Parse in UTF-8: a GBK trail byte can be 0x5C, which a JSON parser reading GBK bytes
    // would take for an escape.
    const std::string source = movra::GbkToUtf8(gbkText);

    std::string body;
    body.reserve(source.size() * 2);
    // The length includes the terminating NUL so that trailing garbage is refused.
    movra::JsonPtr root(cJSON_ParseWithLengthOpts(source.c_str(), source.size() + 1, nullptr, 1));
    if (root) {
        Writer(body).Element(kRootName, root.get());
    } else {
        body += std::string("<") + kRootName + ">";
        AppendEscaped(body, source, false);
        body += std::string("</") + kRootName + ">";
    }
    // Every character in the body has a GBK form by now.
    return kDeclaration + movra::Utf8ToGbk(body);
}

} // namespace movraxml
