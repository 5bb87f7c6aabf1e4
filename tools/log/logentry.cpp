/*
 * Turns one log line, a JSON string in GBK or a JSON integer, into UTF-8 text that fits on one
 * line. Anything else is shown as it stands behind an "(unreadable)" mark, so no entry is dropped.
 */
#include "tools/log/logentry.h"

#include <cstdio>
#include <memory>

#include <json/reader.h>
#include <json/value.h>

#include "platform/gbk.h"

namespace movra {

namespace {

// Control characters written as a log line escapes them, so one entry stays one line.
std::string EscapeControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

} // namespace

std::string ReadableEntry(std::string_view line)
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    // Without this, text after a complete value would be ignored and the line would pass as
    // readable.
    builder["failIfExtra"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string error;
    const bool parsed = !line.empty() && reader->parse(line.data(), line.data() + line.size(), &value, &error);
    // Escaping comes after decoding, since parsing turns \n back into a real line break.
    if (parsed && value.isString())
        return EscapeControls(GbkToUtf8(value.asString()));
    if (parsed && value.isInt())
        return std::to_string(value.asInt());
    return "(unreadable) " + EscapeControls(GbkToUtf8(line));
}

} // namespace movra
