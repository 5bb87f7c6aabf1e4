// Day stamps, time lines and day-named files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include "logging/dayfile.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "support/tempdir.h"

namespace {

using movra::DayFile;

class LocalTimeUtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        m_savedTz = tz ? tz : "";
        m_hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        movra::SetClockForTesting(nullptr);
    }

private:
    std::string m_savedTz;
    bool m_hadTz = false;
};

TEST_F(LocalTimeUtc, DayStampAndTimeLineOfOneInstant)
{
    const std::time_t when = 1488722585; // 2017-03-05 14:03:05
    EXPECT_EQ(movra::DayStamp(when), "20170305");
    EXPECT_EQ(movra::TimeLine(when), "现在时间是2017年03月05日 14:03:05");
}

TEST_F(LocalTimeUtc, TimeOfDayIsTwentyFourHourEvenUnderAnotherLocale)
{
    std::setlocale(LC_ALL, "");
    const std::time_t when = 1457186829; // 2016-03-05 14:07:09
    EXPECT_EQ(movra::TimeLine(when), "现在时间是2016年03月05日 14:07:09");
    std::setlocale(LC_ALL, "C");
}

TEST_F(LocalTimeUtc, ReplacedClockIsWhatNowGives)
{
    movra::SetClockForTesting([] { return std::time_t{86399}; });
    EXPECT_EQ(movra::Now(), 86399);
    movra::SetClockForTesting(nullptr);
    EXPECT_GT(movra::Now(), 1600000000);
}

TEST_F(LocalTimeUtc, TextsThatDoNotFitComeOutEmpty)
{
    EXPECT_EQ(movra::FormatLocalTime(0, std::string(200, 'x').c_str()), "");
}

TEST_F(LocalTimeUtc, OpeningAppendsAndKeepsWhatTheFileHeld)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    const std::time_t when = 1488722585;
    movratest::WriteFileBytes(dir.file("start_20170305.log"), "old\r\n");
    for (const char *text : {"first", "second"}) {
        DayFile file;
        ASSERT_TRUE(file.Open("start_", ".log", when));
        EXPECT_EQ(file.Name(), "start_20170305.log");
        movra::LogLine(file, writer, text);
        file.Close();
    }
    EXPECT_EQ(movratest::ReadFileBytes(dir.file("start_20170305.log")), "old\r\n\"first\"\r\n\"second\"\r\n");
}

TEST_F(LocalTimeUtc, FilesOfTwoDaysAcrossMidnight)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    const std::time_t beforeMidnight = 1488758399; // 2017-03-05 23:59:59
    for (std::time_t when : {beforeMidnight, beforeMidnight + 1}) {
        DayFile file;
        file.Open("data_", ".log", when);
        movra::LogLine(file, writer, movra::TimeLine(when));
        file.Close();
    }
    EXPECT_EQ(movratest::ReadFileBytes(dir.file("data_20170305.log")), "\"现在时间是2017年03月05日 23:59:59\"\r\n");
    EXPECT_EQ(movratest::ReadFileBytes(dir.file("data_20170306.log")), "\"现在时间是2017年03月06日 00:00:00\"\r\n");
}

TEST_F(LocalTimeUtc, UnopenableFileSaysSoOnStandardOutputAndDropsItsLines)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    std::filesystem::create_directory(dir.file("data_20170305.log")); // a directory cannot be opened as a file
    DayFile file;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(file.Open("data_", ".log", 1488722585));
    movra::LogLine(file, writer, "lost");
    file.Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error：can not find or create the file which named \"data_20170305.log\".\n");

    // The next opening of the same stream starts afresh.
    std::filesystem::remove(dir.file("data_20170305.log"));
    ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
    movra::LogLine(file, writer, "kept");
    file.Close();
    EXPECT_EQ(movratest::ReadFileBytes(dir.file("data_20170305.log")), "\"kept\"\r\n");
}

TEST_F(LocalTimeUtc, ShownNameReplacesTheFileNameInTheStandardOutputLine)
{
    movratest::TempDir dir;
    std::filesystem::create_directory(dir.file("demo_20170305.json"));
    DayFile file;
    ::testing::internal::CaptureStdout();
    file.Open("demo_", ".json", 1488722585, " demo.json");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error：can not find or create the file which named \" demo.json\".\n");
}

TEST_F(LocalTimeUtc, LinesFromTwoThreadsNeverMix)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    DayFile file;
    ASSERT_TRUE(file.Open("start_", ".log", 1488722585));
    const std::string a(300, 'a');
    const std::string b(300, 'b');
    auto write = [&](const std::string &text) {
        for (int i = 0; i < 2000; ++i)
            movra::LogLine(file, writer, text);
    };
    std::thread first(write, a);
    std::thread second(write, b);
    first.join();
    second.join();
    file.Close();

    const std::string bytes = movratest::ReadFileBytes(dir.file("start_20170305.log"));
    const std::set<std::string> allowed{"\"" + a + "\"", "\"" + b + "\""};
    size_t lines = 0;
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find("\r\n", start);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(allowed.count(bytes.substr(start, end - start))) << "mixed line at byte " << start;
        ++lines;
        start = end + 2;
    }
    EXPECT_EQ(lines, 4000u);
}

} // namespace
