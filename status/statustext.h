// The status facts as the operator reads them: Chinese texts in UTF-8.
#pragma once

#include <ctime>
#include <string>

#include "status/statusboard.h"

namespace movra {

// The running facts: link, messages, forwarded and failed alarms, the last post.
std::string StatusLineText(const StatusFacts &facts);

// What needs the operator's attention (the XML format, a certificate that keeps
// posts from the service, a failed post that cannot be kept, a day file that cannot
// be written, configuration problems); empty when nothing does.
std::string StatusNotesText(const StatusFacts &facts);

// Both on one line, for places that show a single line (systemctl status).
std::string StatusSummaryText(const StatusFacts &facts);

// The operator's window words the same facts with the common failure reasons in
// Chinese (ReasonInChinese) and, at `now`, how long a lost link has been down and
// how long the oldest alarm has waited for a retry; then what became of the latest
// arming command and when the event list last emptied itself, once there are such.
std::string WindowLineText(const StatusFacts &facts, std::time_t now);
std::string WindowNotesText(const StatusFacts &facts);

// A lost link, a link that could not be made, or alarms waiting for a retry: the
// window shows the line in its trouble colour while this holds.
bool LineShowsTrouble(const StatusFacts &facts);
// The line holds a time that grows by itself (a lost link, waiting alarms): the
// window refreshes it every second while this holds.
bool LineShowsElapsedTime(const StatusFacts &facts);

// A span of time as the window says it: "13 秒", "2 分 13 秒", "1 小时 0 分 5 秒";
// a negative span (the clock was set back) is "0 秒".
std::string ElapsedText(long long seconds);

} // namespace movra
