// Expected bytes of log lines, written out independently of the program's writer.
// The texts of these tests hold no control bytes, so a line is the text between
// double quotes with only the double quote and the backslash escaped, then CR LF.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace movratest {

inline std::string Q(std::string_view text)
{
    std::string line = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            line += '\\';
        line += c;
    }
    return line + "\"\r\n";
}

inline std::string N(long long value)
{
    return std::to_string(value) + "\r\n";
}

// A local time, as the program's clock would give it.
inline std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

} // namespace movratest
