// A day-named file: prefix + day stamp + extension in the working directory,
// opened for appending. Writing one line is one indivisible step for every thread
// that writes to the same file.
#pragma once

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

namespace movra {

class DayFile {
public:
    DayFile() = default;
    DayFile(const DayFile &) = delete;
    DayFile &operator=(const DayFile &) = delete;

    // Opens prefix + DayStamp(when) + extension for appending. When that fails, one
    // line naming the file goes to standard output (shownName replaces the real
    // name in that line when given) and the lines meant for it are dropped.
    bool Open(const std::string &prefix, const std::string &extension, std::time_t when,
              const char *shownName = nullptr);
    void Close();
    bool IsOpen() const { return m_open.load(std::memory_order_acquire); }
    const std::string &Name() const { return m_name; }

    void WriteLine(const std::string &line);

private:
    std::mutex m_mutex;
    std::ofstream m_stream;
    std::string m_name;
    std::atomic<bool> m_open{false};
};

// The standard-output line for a file that cannot be found or created.
void ReportCannotOpen(const std::string &shownName);

} // namespace movra
