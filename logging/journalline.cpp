/*
 * Routes each entry by a decision made once per process: to the journal with its fields, or to
 * standard error as text. WriteJournal reads that decision, and SendToJournal joins the entry's
 * own fields with the process-wide ones set through SetJournalField. If the journal call fails,
 * WriteJournal writes the text to standard error instead. The process-wide fields are copied out
 * under their mutex, so it is not held during the send.
 */
#include "logging/journalline.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/stat.h>
#include <sys/uio.h>

#include <systemd/sd-journal.h>

namespace movra {

namespace {

// Leaf locks: taken last, under any other, and never together.
std::mutex g_stderrMutex; // a line on standard error goes out whole

std::mutex g_fieldsMutex; // guards g_fields
std::vector<std::pair<std::string, std::string>> g_fields;

std::vector<std::pair<std::string, std::string>> CommonFields()
{
    std::lock_guard<std::mutex> lock(g_fieldsMutex);
    return g_fields;
}

bool ReadStderrIsJournal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    if (!stream || !*stream)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // The variable holds device and inode in decimal, parted by a colon; anything else counts as
    // no journal.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat st {};
    if (fstat(2, &st) != 0)
        return false;
    // A process can inherit the variable and still have its standard error redirected, so the
    // numbers must match descriptor 2 itself.
    return static_cast<unsigned long long>(st.st_dev) == device && static_cast<unsigned long long>(st.st_ino) == inode;
}

void WriteLine(const std::string &line)
{
    // One write with its line end (standard error is unbuffered), so another
    // program writing to the same terminal cannot land in the middle of it.
    const std::string whole = line + '\n';
    std::lock_guard<std::mutex> lock(g_stderrMutex);
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

bool SendToJournal(const JournalEntry &entry)
{
    std::vector<std::string> items;
    items.reserve(3 + entry.fields.size());
    items.push_back("MESSAGE=" + entry.text);
    items.push_back("PRIORITY=" + std::to_string(static_cast<int>(entry.priority)));
    items.push_back(std::string("SYSLOG_IDENTIFIER=") + program_invocation_short_name);
    for (const auto &[name, value] : CommonFields()) {
        // The entry's own value wins over a process-wide one of the same name; an empty own value
        // counts as none, so the process-wide one is sent.
        if (entry.Field(name).empty())
            items.push_back(name + "=" + value);
    }
    for (const auto &[name, value] : entry.fields) {
        if (!value.empty())
            items.push_back(name + "=" + value);
    }
    // The iovecs point into the strings of items, so they are built only once items has stopped
    // growing.
    std::vector<iovec> vector;
    vector.reserve(items.size());
    for (std::string &item : items)
        vector.push_back(iovec{item.data(), item.size()});
    return sd_journal_sendv(vector.data(), static_cast<int>(vector.size())) >= 0;
}

} // namespace

std::string JournalEntry::Field(const std::string &name) const
{
    for (const auto &[fieldName, value] : fields) {
        if (fieldName == name)
            return value;
    }
    return std::string();
}

void SetJournalField(const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> lock(g_fieldsMutex);
    // Dropping the old value first keeps each name in the list at most once.
    for (auto it = g_fields.begin(); it != g_fields.end(); ++it) {
        if (it->first == name) {
            g_fields.erase(it);
            break;
        }
    }
    if (!value.empty())
        g_fields.emplace_back(name, value);
}

bool StderrIsJournal()
{
    static const bool journal = ReadStderrIsJournal();
    return journal;
}

void WriteJournal(const JournalEntry &entry)
{
    if (!StderrIsJournal()) {
        WriteLine(entry.text);
        return;
    }
    // The fields are lost on this path; a Warning comes out as "<4>text".
    if (!SendToJournal(entry))
        WriteLine("<" + std::to_string(static_cast<int>(entry.priority)) + ">" + entry.text);
}

void WriteJournal(JournalPriority priority, const std::string &text)
{
    WriteJournal(JournalEntry{priority, text, {}});
}

} // namespace movra
