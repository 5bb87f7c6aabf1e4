// The log line: one text or one integer written as a JSON value on a line of its
// own, ending in CR LF. Texts are GBK bytes and pass through unchanged; only the
// double quote, the backslash and control bytes are escaped, with capital hex digits.
#pragma once

#include <string>

namespace movra {

class DayFile;

// Turns one value into one log line. Keeps nothing from one line to the next.
class LogLineWriter {
public:
    std::string Write(const char *text) const; // the text ends at its first zero byte
    std::string Write(int value) const;

    // Appends the line for the text to `out`.
    static void AppendLine(std::string &out, const char *text);
};

// Appends the line for one value to a log file; dropped when the file is not open.
void LogLine(DayFile &stream, const LogLineWriter &writer, const char *text);
void LogLine(DayFile &stream, const LogLineWriter &writer, const std::string &text);
void LogLine(DayFile &stream, const LogLineWriter &writer, int value);

} // namespace movra
