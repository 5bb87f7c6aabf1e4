#include "logging/logline.h"

#include <cctype>
#include <memory>
#include <sstream>

#include <json/value.h>

#include "logging/dayfile.h"

namespace movra {

namespace {

// The JSON writer escapes control bytes as \u with small hex digits; the log
// line wants capitals. Walk the escapes so an escaped backslash followed by a
// literal "u" is left alone.
void CapitaliseUnicodeEscapes(std::string &line)
{
    for (size_t i = 0; i + 1 < line.size(); ++i) {
        if (line[i] != '\\')
            continue;
        if (line[i + 1] == 'u') {
            for (size_t j = i + 2; j < i + 6 && j < line.size(); ++j)
                line[j] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[j])));
            i += 5;
        } else {
            ++i;
        }
    }
}

std::string WithLineEnd(std::string line)
{
    line += "\r\n";
    return line;
}

} // namespace

LogLineWriter::LogLineWriter()
{
    m_builder["indentation"] = "";
    // Pass bytes from 0x80 up through untouched: they are GBK, not UTF-8.
    m_builder["emitUTF8"] = true;
}

// Writes one value with a writer of the calling thread's own: building a writer
// costs more than writing a short line, and a writer keeps state while it writes.
// Every log line writer has the same settings, so one writer per thread serves all.
std::string LogLineWriter::Format(const Json::Value &value) const
{
    thread_local std::unique_ptr<Json::StreamWriter> writer(m_builder.newStreamWriter());
    thread_local std::ostringstream stream;
    stream.str(std::string());
    writer->write(value, &stream);
    return stream.str();
}

std::string LogLineWriter::Write(const char *text) const
{
    std::string line = Format(Json::Value(text ? text : ""));
    CapitaliseUnicodeEscapes(line);
    return WithLineEnd(std::move(line));
}

std::string LogLineWriter::Write(int value) const
{
    return WithLineEnd(Format(Json::Value(value)));
}

void LogLine(DayFile &stream, const LogLineWriter &writer, const char *text)
{
    if (stream.IsOpen())
        stream.WriteLine(writer.Write(text));
    else
        stream.LineDropped();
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
