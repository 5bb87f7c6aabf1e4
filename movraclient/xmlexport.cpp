#include "movraclient/xmlexport.h"

#include "movraclient/jsonptr.h"
#include "platform/gbk.h"

namespace movraxml {

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
constexpr char kRootName[] = "root";
constexpr char kArrayItemName[] = "item";
constexpr char kFallbackName[] = "member";

bool IsAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Bytes >= 0x80 belong to multibyte characters; XML allows nearly all of them in names,
// so they pass. Colons are left out to keep clear of namespaces.
bool IsNameStart(unsigned char c) { return IsAsciiLetter(c) || c == '_' || c >= 0x80; }
bool IsNameChar(unsigned char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsXmlName(std::string_view name)
{
    if (name.empty() || !IsNameStart(static_cast<unsigned char>(name.front())))
        return false;
    for (const char c : name) {
        if (!IsNameChar(static_cast<unsigned char>(c)))
            return false;
    }
    return true;
}

void AppendEscaped(std::string &out, std::string_view text, bool attribute)
{
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        // A parser would turn a bare CR into LF, and LF/TAB in attributes into blanks.
        case '\r': out += "&#13;"; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default:
            // Other control characters cannot appear in XML 1.0 at all.
            out.push_back(c < 0x20 ? '?' : ch);
            break;
        }
    }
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
            m_out += movrajson::PrintUnformatted(value);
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
    movrajson::JsonPtr root(cJSON_ParseWithLengthOpts(source.c_str(), source.size() + 1, nullptr, 1));
    if (root) {
        Writer(body).Element(kRootName, root.get());
    } else {
        body += std::string("<") + kRootName + ">";
        AppendEscaped(body, source, false);
        body += std::string("</") + kRootName + ">";
    }
    return kDeclaration + movra::Utf8ToGbk(body);
}

} // namespace movraxml
