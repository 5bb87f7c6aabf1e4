/*
 * Deletes dated files by the day in their names, not by their file times. A name that fits a known
 * prefix and extension gives a day number, and the file goes when that number lies below today's
 * local day less the days kept. Start makes a first pass on the calling thread, then starts a
 * thread that looks at the clock at each interval and repeats the pass when the local day has
 * changed. The mutex covers the stop flag and is released while files are being deleted.
 */
#include "logging/retention.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <system_error>

#include "logging/journalline.h"
#include "logging/daystamp.h"
#include "platform/stopthread.h"

namespace movra {

namespace {

struct DayFileKind {
    const char *prefix;
    const char *extension;
};

// The response file's prefix "respone_" is kept on purpose: it is the name its
// readers expect.
constexpr DayFileKind kDayFileKinds[] = {
    {"start_", ".log"}, {"data_", ".log"}, {"demo_", ".json"}, {"respone_", ".txt"}};

constexpr std::size_t kStampLength = 8; // YYYYMMDD

// Takes the date as noon UTC, so no daylight saving shift can move it to another day; the division
// drops the half day. 2 January 1970 gives 129600 / 86400 = 1.
long DayNumber(int year, int month, int day)
{
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = 12;
    const std::time_t noon = timegm(&tm);
    return static_cast<long>(noon / 86400);
}

std::optional<long> DayOfStamp(const std::string &stamp)
{
    // With exactly eight digits assured, the std::stoi calls below cannot throw.
    if (stamp.size() != kStampLength ||
        !std::all_of(stamp.begin(), stamp.end(), [](unsigned char c) { return std::isdigit(c) != 0; }))
        return std::nullopt;
    const int year = std::stoi(stamp.substr(0, 4));
    const int month = std::stoi(stamp.substr(4, 2));
    const int day = std::stoi(stamp.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    const long number = DayNumber(year, month, day);
    // 31 February and the like roll over into the next month: not a day stamp.
    const std::time_t noon = static_cast<std::time_t>(number) * 86400 + 43200;
    std::tm back{};
    gmtime_r(&noon, &back);
    // For "20170231" timegm gives 3 March, and 3 differs from 31.
    if (back.tm_mday != day)
        return std::nullopt;
    return number;
}

} // namespace

std::optional<long> DayOfDayFile(const std::string &name)
{
    for (const DayFileKind &kind : kDayFileKinds) {
        const std::string prefix = kind.prefix;
        const std::string extension = kind.extension;
        // The exact length comes first, so prefix, stamp and extension cannot overlap and the
        // offset of the second compare cannot wrap below zero. "data_20170305.log" has 5 + 8 + 4 =
        // 17 characters.
        if (name.size() == prefix.size() + kStampLength + extension.size() && name.compare(0, prefix.size(), prefix) == 0 &&
            name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
            return DayOfStamp(name.substr(prefix.size(), kStampLength));
    }
    return std::nullopt;
}

long LocalDayNumber(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    return DayNumber(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

std::vector<std::string> RemoveOldDayFiles(const std::filesystem::path &directory, int keepDays, std::time_t now)
{
    std::vector<std::string> removed;
    if (keepDays <= 0)
        return removed;
    // With today 17230 and keepDays 7 this is 17223: files of day 17223 stay, those of 17222 go.
    const long oldestKept = LocalDayNumber(now) - keepDays;
    std::error_code error;
    // The error_code forms keep this from throwing; a directory that cannot be opened or read on
    // simply ends the loop.
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        const std::optional<long> day = DayOfDayFile(name);
        std::error_code statError;
        if (!day || *day >= oldestKept || !it->is_regular_file(statError))
            continue;
        std::error_code removeError;
        // False also when the file was already gone, so the list names only what this call
        // deleted.
        if (std::filesystem::remove(it->path(), removeError))
            removed.push_back(name);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

DayFileRetention::DayFileRetention(int keepDays, std::chrono::milliseconds checkEvery)
    : m_keepDays(keepDays), m_checkEvery(checkEvery)
{
}

DayFileRetention::~DayFileRetention()
{
    // Watch uses the mutex, flag and condition variable, so the thread must have ended before
    // these members are destroyed.
    StopThread(m_mutex, m_stop, m_wake, m_thread);
}

void DayFileRetention::Start()
{
    if (m_keepDays <= 0 || m_thread.joinable())
        return;
    const std::time_t now = Now();
    RemoveNow(now);
    // Watch gets the day of the same instant the first pass used; should midnight fall in between,
    // its first check sees a new day.
    m_thread = std::thread(&DayFileRetention::Watch, this, LocalDayNumber(now));
}

void DayFileRetention::RemoveNow(std::time_t now) const
{
    const std::vector<std::string> removed = RemoveOldDayFiles(".", m_keepDays, now);
    if (removed.empty())
        return;
    // A day number times 86400 is midnight UTC of that day, so gmtime_r gives the date back
    // without a time zone shift.
    const std::time_t firstKept = static_cast<std::time_t>(LocalDayNumber(now) - m_keepDays) * 86400;
    std::tm day{};
    gmtime_r(&firstKept, &day);
    char stamp[16];
    std::strftime(stamp, sizeof stamp, "%Y%m%d", &day);
    WriteJournal(JournalPriority::Info, "removed " + std::to_string(removed.size()) + " day file(s) of the days before " +
                                            stamp + " (--keep-days " + std::to_string(m_keepDays) + ")");
}

void DayFileRetention::Watch(long day)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns true only when a stop is asked for; a timeout gives false and runs one check.
    while (!m_wake.wait_for(lock, m_checkEvery, [this] { return m_stop; })) {
        const std::time_t now = Now();
        const long today = LocalDayNumber(now);
        if (today == day)
            continue;
        day = today;
        // Released so that a stop request need not wait for the lock during the deletions; the
        // predicate sees the flag before the next wait.
        lock.unlock();
        RemoveNow(now);
        lock.lock();
    }
}

} // namespace movra
