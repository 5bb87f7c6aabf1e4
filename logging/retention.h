// Keeping the day files of the last days only: start logs, data logs, forward
// records and response files whose day lies more than a given number of days
// before today are removed from the working directory, at start and again each
// time the day changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace movra {

// The day of a day file's name as days since 1970-01-01 ("data_20170305.log" gives
// 17230); nothing for any other name, an impossible date included.
std::optional<long> DayOfDayFile(const std::string &name);

// The local day of an instant, counted the same way.
long LocalDayNumber(std::time_t when);

// Removes the day files in directory whose day is more than keepDays days before
// the local day of now; keepDays 0 removes nothing. Returns the removed names,
// sorted. Files that cannot be removed are left and not reported.
std::vector<std::string> RemoveOldDayFiles(const std::filesystem::path &directory, int keepDays, std::time_t now);

// Runs the removal in the working directory at Start() and, from a thread of its
// own, whenever the day stamp of Now() differs from the one of the last check
// (checked every checkEvery). Each removal that removes something says so in one
// line on standard error. With keepDays 0 nothing runs. The destructor stops the
// thread and waits for it; Start() and the destructor belong to one thread.
class DayFileRetention {
public:
    explicit DayFileRetention(int keepDays, std::chrono::milliseconds checkEvery = std::chrono::minutes(1));
    ~DayFileRetention();
    DayFileRetention(const DayFileRetention &) = delete;
    DayFileRetention &operator=(const DayFileRetention &) = delete;

    void Start();

private:
    void RemoveNow(std::time_t now) const;
    void Watch(long day);

    const int m_keepDays;
    const std::chrono::milliseconds m_checkEvery;
    std::mutex m_mutex; // guards m_stop
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace movra
