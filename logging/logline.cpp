#include "logging/logline.h"

#include <cstdint>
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

bool NeedsEscape(unsigned char byte)
{
    return byte < 0x20 || byte == '"' || byte == '\\';
}

// Whether any of the eight bytes in `word` needs an escape: a byte below n makes
// (word - n in every byte) & ~word set that byte's high bit, and no byte at or
// above n does.
bool AnyNeedsEscape(std::uint64_t word)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto anyBelow = [](std::uint64_t w, std::uint64_t n) { return (w - kOnes * n) & ~w & kHighs; };
    return (anyBelow(word, 0x20) | anyBelow(word ^ (kOnes * '"'), 1) | anyBelow(word ^ (kOnes * '\\'), 1)) != 0;
}

// The first byte from `at` on that needs an escape, or `end`. Eight bytes a step
// (one load each, which a sanitizer checks once), then byte by byte in the word
// that holds one.
const char *NextEscape(const char *at, const char *end)
{
    while (end - at >= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, sizeof word);
        if (AnyNeedsEscape(word))
            break;
        at += 8;
    }
    while (at < end && !NeedsEscape(static_cast<unsigned char>(*at)))
        ++at;
    return at;
}

} // namespace

// Bytes from 0x80 up pass through untouched: they are GBK, not UTF-8. So does the
// slash, which JSON allows bare.
void LogLineWriter::AppendLine(std::string &out, const char *text)
{
    const char *at = text ? text : "";
    const char *const end = at + std::strlen(at);
    out.reserve(out.size() + static_cast<std::size_t>(end - at) + 3);
    out += '"';
    // Runs of plain bytes are appended whole; each escape between them.
    while (at < end) {
        const char *const run = NextEscape(at, end);
        out.append(at, static_cast<std::size_t>(run - at));
        if (run == end)
            break;
        AppendEscape(out, static_cast<unsigned char>(*run));
        at = run + 1;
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
