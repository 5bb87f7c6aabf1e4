// Keeping the day files of the last days only, with a fixed clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "logging/daystamp.h"
#include "logging/retention.h"
#include "support/logexpect.h"
#include "support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using movratest::LocalTime;
using movratest::TempDir;
using movratest::WriteFileBytes;

std::set<std::string> FilesIn(const fs::path &directory)
{
    // A set makes comparisons independent of the order in which the directory is read.
    // Subdirectories are listed too, which the test with a directory named like a day file relies
    // on.
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(directory))
        names.insert(entry.path().filename().string());
    return names;
}

void MakeFiles(const TempDir &dir, const std::set<std::string> &names)
{
    for (const std::string &name : names)
        WriteFileBytes(dir.file(name), "\"x\"\r\n");
}

// Day files of every kind for the given day stamps.
std::set<std::string> DayFiles(std::initializer_list<const char *> stamps)
{
    // The stamp replaces the % in each pattern, so 20170305 gives start_20170305.log and three
    // more: four names per stamp.
    std::set<std::string> names;
    for (const char *stamp : stamps)
        for (const std::string kind : {"start_%.log", "data_%.log", "demo_%.json", "respone_%.txt"})
            names.insert(kind.substr(0, kind.find('%')) + stamp + kind.substr(kind.find('%') + 1));
    return names;
}

// The first set is taken by value and extended, so the caller's set stays as it was.
std::set<std::string> Union(std::set<std::string> a, const std::set<std::string> &b)
{
    a.insert(b.begin(), b.end());
    return a;
}

class LocalTimeZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into m_savedTz before setenv, which may invalidate the pointer from
        // getenv. m_hadTz tells an unset TZ from an empty one, so TearDown can restore either.
        const char *tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        m_savedTz = tz ? tz : "";
        // A zone east of UTC, so a local day differs from the UTC day at some hours.
        setenv("TZ", "CST-8", 1);
        // In a POSIX zone string the offset counts westward, so CST-8 is eight hours ahead of UTC.
        // tzset makes the C time functions take up the new value.
        tzset();
    }
    void TearDown() override
    {
        // A test may have installed a clock that refers to its own local variable, which is gone
        // by now, so it must not stay in place for later tests.
        movra::SetClockForTesting(nullptr);
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool m_hadTz = false;
    std::string m_savedTz;
};

TEST(DayOfDayFile, OnlyTheFourDayFileNamesWithARealDate)
{
    const long march5 = 17230; // 2017-03-05, days since 1970-01-01
    // The names test each part in turn: the date must exist, have exactly eight digits and end
    // right at the extension, and each prefix goes with its own extension. demo_20170305.json
    // counts, demo_20170305.log does not.
    struct Case {
        const char *name;
        long day; // -1: not a day file
    } cases[] = {
        {"start_20170305.log", march5},  {"data_20170305.log", march5},    {"demo_20170305.json", march5},
        {"respone_20170305.txt", march5}, {"data_20170306.log", march5 + 1}, {"data_20160229.log", 16860},
        {"data_20170229.log", -1},        {"data_20171301.log", -1},         {"data_20170300.log", -1},
        {"data_2017030.log", -1},         {"data_201703051.log", -1},        {"data_2017030x.log", -1},
        {"data_20170305.log.1", -1},      {"data_20170305.json", -1},        {"response_20170305.txt", -1},
        {"demo_20170305.log", -1},        {"config.json", -1},               {"xdata_20170305.log", -1},
    };
    for (const Case &c : cases) {
        const std::optional<long> day = movra::DayOfDayFile(c.name);
        if (c.day < 0)
            EXPECT_FALSE(day.has_value()) << c.name;
        else
            EXPECT_EQ(day.value_or(-1), c.day) << c.name;
    }
}

TEST_F(LocalTimeZone, RemovesOnlyDayFilesOlderThanTheKeptDays)
{
    const TempDir dir;
    // Each of these looks old or dated but fails the name rule: an unknown prefix, a date that
    // does not exist, an extra suffix.
    const std::set<std::string> others{"config.json", "notes_20000101.log", "data_20170229.log", "data_20000101.log.gz"};
    MakeFiles(dir, Union(DayFiles({"20161231", "20170301", "20170302", "20170303", "20170304", "20170305", "20170306"}),
                         others));
    fs::create_directory(dir.file("data_20000102.log")); // a directory is not a day file

    // 00:30 local on 5 March is still 4 March in UTC: the local day counts.
    const std::time_t now = LocalTime(2017, 3, 5, 0, 30, 0);
    // With 2 days kept and 5 March as today, 3 March is the oldest day that stays. Counting from
    // the UTC day, 4 March, would wrongly keep 2 March as well.
    const std::vector<std::string> removed = movra::RemoveOldDayFiles(dir.path(), 2, now);

    const std::set<std::string> gone = DayFiles({"20161231", "20170301", "20170302"});
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()), gone);
    // Checked on the returned vector itself, since the set built above sorts its names and would
    // hide a wrong order.
    EXPECT_TRUE(std::is_sorted(removed.begin(), removed.end()));
    EXPECT_EQ(FilesIn(dir.path()),
              Union(Union(DayFiles({"20170303", "20170304", "20170305", "20170306"}), others), {"data_20000102.log"}));
}

TEST_F(LocalTimeZone, ZeroDaysKeepsEverything)
{
    const TempDir dir;
    const std::set<std::string> files = DayFiles({"19991231", "20170304"});
    MakeFiles(dir, files);
    // Zero switches removal off; it does not mean keeping today only, or both stamps would go.
    EXPECT_TRUE(movra::RemoveOldDayFiles(dir.path(), 0, LocalTime(2017, 3, 5, 12, 0, 0)).empty());
    {
        movra::SetClockForTesting([] { return LocalTime(2017, 3, 5, 12, 0, 0); });
        // The inner block destroys the object before the files are listed, so its whole life from
        // Start to destruction is covered.
        movra::DayFileRetention off(0, std::chrono::milliseconds(1));
        off.Start();
    }
    EXPECT_EQ(FilesIn(dir.path()), files);
}

TEST_F(LocalTimeZone, RemovesAtStartAndAgainWhenTheDayChanges)
{
    const TempDir dir;
    MakeFiles(dir, DayFiles({"20170303", "20170304", "20170305"}));
    // Atomic because the repeated checks read it while this thread changes it. It is declared
    // before retention, so it outlives the object whose checks use it.
    std::atomic<std::time_t> clock{LocalTime(2017, 3, 5, 23, 59, 58)};
    movra::SetClockForTesting([&clock] { return clock.load(); });

    movra::DayFileRetention retention(1, std::chrono::milliseconds(2));
    // The files are compared right after this call without waiting, so the first removal must be
    // finished when Start returns.
    retention.Start();
    // At start: 3 March is two days back, 4 March one day back and kept.
    EXPECT_EQ(FilesIn(dir.path()), DayFiles({"20170304", "20170305"}));

    // Checks within the same day remove nothing new, even a file that appears now.
    MakeFiles(dir, DayFiles({"20170303"}));
    // At one check every 2 ms this leaves time for many checks, while the test clock stands still
    // at two seconds before midnight.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(FilesIn(dir.path()), DayFiles({"20170303", "20170304", "20170305"}));

    // Past midnight 4 March is two days back too.
    clock = LocalTime(2017, 3, 6, 0, 0, 1);
    // The deadline uses the steady clock, which the test clock does not affect. The 20 seconds are
    // only an upper limit: the loop ends as soon as the files match.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (FilesIn(dir.path()) != DayFiles({"20170305"}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Compared once more so that a timeout fails and shows the names left. The 3 March file that
    // was put back must be gone along with those of 4 March.
    EXPECT_EQ(FilesIn(dir.path()), DayFiles({"20170305"}));
}

} // namespace
