// A day-named file: prefix + day stamp + extension in the working directory,
// opened for appending. Writing one line is one indivisible step for every thread
// that writes to the same file, and a line reaches the file whole or not at all:
// when the disk fills up in the middle of a line, the part that got in is taken
// back, so the next line never continues a cut one. The room that gives back does
// not end the episode of trouble: lines that fit in it are written, and the disk
// counts as writable again only once more room than that is there.
#pragma once

#include <atomic>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <string>

namespace movra {

class WriteTrouble;

class DayFile {
public:
    DayFile() = default;
    ~DayFile();
    DayFile(const DayFile &) = delete;
    DayFile &operator=(const DayFile &) = delete;

    // Opens prefix + DayStamp(when) + extension for appending. When that fails, one
    // line naming the file goes to standard output (shownName replaces the real
    // name in that line when given) and the lines meant for it are dropped.
    bool Open(const std::string &prefix, const std::string &extension, std::time_t when,
              const char *shownName = nullptr);
    // Writes the lines still held and closes the file.
    void Close();
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    const std::string &Name() const { return m_name; }

    // Lines are held and written in batches (at the latest by Close); a failed write
    // loses the lines it did not get in whole, and is reported once per episode.
    void WriteLine(const std::string &line);
    // A line meant for the file while it could not be opened.
    void LineDropped();

private:
    void WriteHeld();                     // m_mutex held
    void WriteWhole(const std::string &lines); // m_mutex held

    // Guards everything below but m_open; m_openFailed is changed under it. Taken under
    // the message lock; a write that fails is said under it (WriteTrouble's lock).
    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_name;
    std::string m_prefix;    // of m_name
    std::string m_extension; // of m_name
    std::time_t m_nameWhen = 0; // the instant m_name was made for
    std::string m_held; // whole lines not yet written
    std::size_t m_givenBack = 0; // bytes of a cut-off line taken back and not yet written over
    WriteTrouble *m_trouble = nullptr; // the kind of file's episode record, set by Open
    std::atomic<bool> m_openFailed{false}; // the last Open failed: its lines count as lost
    std::atomic<bool> m_open{false};
};

// The standard-output line for a file that cannot be found or created.
void ReportCannotOpen(const std::string &shownName);

} // namespace movra
