// Journal lines: what the program tells the administrator, one line per event that
// matters, each with a priority and the fields that select it.
//
// Under systemd (standard error is the journal's stream: JOURNAL_STREAM names it)
// a line goes to the journal as an entry of its own: MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER and the entry's fields (MOVRA_HOST=..., MOVRA_ALARM_ID=...), so
// `journalctl -p warning` shows the problems and `journalctl MOVRA_HOST=...` one
// host's events. Should the journal not take it, the line goes to the stream with
// its priority as a "<N>" prefix, which the journal reads. Anywhere else (a
// terminal, a pipe, a file) the line is written as it is, without prefix or fields.
//
// Threads: any; a line is written whole.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace movra {

// syslog's levels, those the program uses.
enum class JournalPriority : int { Error = 3, Warning = 4, Info = 6 };

struct JournalEntry {
    JournalPriority priority = JournalPriority::Info;
    std::string text; // UTF-8, one line without its line end
    // Journal fields: names of capital letters, digits and '_' (MOVRA_HOST), values UTF-8.
    std::vector<std::pair<std::string, std::string>> fields;

    // The value of a field, empty when the entry has none of that name.
    std::string Field(const std::string &name) const;
};

void WriteJournal(const JournalEntry &entry);
void WriteJournal(JournalPriority priority, const std::string &text);

// A field every later entry carries (MOVRA_HOST=ip:port once the host is known);
// an empty value takes it away.
void SetJournalField(const std::string &name, const std::string &value);

// Whether standard error is the journal's stream, as JOURNAL_STREAM says (read once).
bool StderrIsJournal();

} // namespace movra
