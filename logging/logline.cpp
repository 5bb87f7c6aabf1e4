#include "logging/logline.h"

#include <cstring>

#include "logging/dayfile.h"

namespace movra {

namespace {

// The escape of a byte that cannot stand for itself in a JSON string: the short
// forms JSON has, \u00XX with capital hex digits for the other control bytes.
void AppendEscape(std::string &out, unsigned char byte)
{
    switch (byte) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    static const char kHex[] = "0123456789ABCDEF";
    const char escape[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
    out.append(escape, sizeof escape);
}

// The bytes that cannot stand for themselves in a JSON string, for strcspn: the
// control bytes (the zero byte ends the text anyway), the quote and the backslash.
constexpr char kEscaped[] = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F"
                            "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1A\x1B\x1C\x1D\x1E\x1F\"\\";

} // namespace

// Bytes from 0x80 up pass through untouched: they are GBK, not UTF-8. So does the
// slash, which JSON allows bare.
void LogLineWriter::AppendLine(std::string &out, const char *text)
{
    const char *at = text ? text : "";
    out += '"';
    // Runs of plain bytes are found and appended whole by the C library (which a
    // sanitizer checks once per run, not once per byte); each escape between them.
    for (;;) {
        const std::size_t run = std::strcspn(at, kEscaped);
        out.append(at, run);
        at += run;
        if (*at == '\0')
            break;
        AppendEscape(out, static_cast<unsigned char>(*at++));
    }
    out += "\"\r\n";
}

std::string LogLineWriter::Write(const char *text) const
{
    std::string line;
    AppendLine(line, text);
    return line;
}

std::string LogLineWriter::Write(int value) const
{
    return std::to_string(value) + "\r\n";
}

void LogLine(DayFile &stream, const LogLineWriter &, const char *text)
{
    if (!stream.IsOpen()) {
        stream.LineDropped();
        return;
    }
    // Made in a buffer of the calling thread's own, reused from line to line.
    thread_local std::string line;
    line.clear();
    LogLineWriter::AppendLine(line, text);
    stream.WriteLine(line);
    if (line.capacity() > 64 * 1024)
        std::string().swap(line); // a huge message's line is not kept for good
}

void LogLine(DayFile &stream, const LogLineWriter &writer, const std::string &text)
{
    LogLine(stream, writer, text.c_str());
}

void LogLine(DayFile &stream, const LogLineWriter &writer, int value)
{
    if (stream.IsOpen())
        stream.WriteLine(writer.Write(value));
    else
        stream.LineDropped();
}

} // namespace movra
