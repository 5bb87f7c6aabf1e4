// Reading the program's day files as text: each log line (one JSON string or
// integer, GBK bytes, ending in CR LF) becomes one line of UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace movra {

// One log line without its line end, as readable UTF-8 on one line: a text
// unquoted and unescaped, an integer as its digits. Control characters of the
// text stay escaped (\r, \n, \t, \u001B) so an entry never spans lines. A line
// that is not a log line (cut off by a crash, say) is shown as it is, converted,
// after "(unreadable) ".
std::string ReadableEntry(std::string_view line);

// Splits complete lines off the front of buffer (each ends in LF; the CR before
// it is dropped) and passes each to emit; a last line without LF stays in buffer.
template <typename Emit> void TakeCompleteLines(std::string &buffer, Emit &&emit)
{
    std::size_t start = 0;
    for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        std::size_t length = end - start;
        if (length > 0 && buffer[end - 1] == '\r')
            --length;
        emit(std::string_view(buffer).substr(start, length));
    }
    buffer.erase(0, start);
}

} // namespace movra
