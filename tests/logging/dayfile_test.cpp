// Day stamps, time lines and day-named files.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "logging/dayfile.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "logging/writetrouble.h"
#include "support/tempdir.h"

namespace {

using movra::DayFile;

// Pins the process's time zone to UTC, so the day names and time texts expected below hold on a
// machine in any zone. The zone and the replaced clock belong to the whole process, so TearDown
// puts both back for whatever test runs next in it.
class LocalTimeUtc : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        // The value is copied because the pointer from getenv may not outlive the setenv below.
        // Whether the variable was set is kept apart from its text, since an unset TZ and an empty
        // one mean different things to the C library.
        m_savedTz = tz ? tz : "";
        m_hadTz = tz != nullptr;
        setenv("TZ", "UTC", 1);
        // The C library keeps its zone data between calls; tzset makes it read the changed
        // variable, as localtime_r need not do so by itself.
        tzset();
    }
    void TearDown() override
    {
        if (m_hadTz)
            setenv("TZ", m_savedTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
        // Done here as well as in the test that replaces the clock, so a test that stops early
        // cannot leave a fixed time behind.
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
    // Takes the locale from the environment, so what this proves depends on the machine: under a
    // locale with a twelve-hour clock, a locale-bound format could print 02 where 14 is expected.
    std::setlocale(LC_ALL, "");
    const std::time_t when = 1457186829; // 2016-03-05 14:07:09
    EXPECT_EQ(movra::TimeLine(when), "现在时间是2016年03月05日 14:07:09");
    // The locale is process-wide, and system error texts follow it; tests further down compare
    // such texts in English. The check above is an EXPECT, so this line is reached even when it
    // fails.
    std::setlocale(LC_ALL, "C");
}

TEST_F(LocalTimeUtc, ReplacedClockIsWhatNowGives)
{
    // 86399 is the last second of 1 January 1970, a value the real clock cannot give by chance.
    movra::SetClockForTesting([] { return std::time_t{86399}; });
    EXPECT_EQ(movra::Now(), 86399);
    movra::SetClockForTesting(nullptr);
    // 1600000000 falls in September 2020, so a real clock lies beyond it while the replaced one
    // stays far below.
    EXPECT_GT(movra::Now(), 1600000000);
}

TEST_F(LocalTimeUtc, TextsThatDoNotFitComeOutEmpty)
{
    // The format has no conversions, so its result would be 200 characters whatever the time. A
    // text too long for the formatter is given up whole, not cut to what fits.
    EXPECT_EQ(movra::FormatLocalTime(0, std::string(200, 'x').c_str()), "");
}

TEST_F(LocalTimeUtc, OpeningAppendsAndKeepsWhatTheFileHeld)
{
    // DayFile gets a name without a folder, and the result is read through dir, so this relies on
    // the scratch directory being the working directory while the object lives.
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    const std::time_t when = 1488722585;
    movratest::WriteFileBytes(dir.file("start_20170305.log"), "old\r\n");
    // A new DayFile for each text: the second opening meets a file that was already written and
    // closed, and has to add to its end.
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
    // One second apart, 1488758399 and 1488758400, the two instants lie on different days. The
    // file's name and the line in it come from the same instant, so each file holds just its own
    // day's line.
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
    // Logging to a file that failed to open must be harmless. The expected output below holds the
    // opening's message alone, so the dropped line prints nothing.
    movra::LogLine(file, writer, "lost");
    file.Close();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error：can not find or create the file which named \"data_20170305.log\".\n");

    // The next opening of the same stream starts afresh.
    std::filesystem::remove(dir.file("data_20170305.log"));
    // The same object is opened again on purpose: a failed opening must not stick. The exact
    // comparison below also shows that the dropped line was not held back and written late.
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
    // The fourth argument changes only the name in the message. The directory made above blocks
    // demo_20170305.json, so the opening fails on the real name while the output shows the given
    // one, leading space included.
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
    // One repeated letter per thread makes a mix visible: a line holding both letters, or a wrong
    // number of either, is not in the allowed set.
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
    // Closed before reading, since lines may still be held in memory until then.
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
    // Two threads of 2000 lines each. The set check above finds mixed lines, this count finds lost
    // or repeated ones.
    EXPECT_EQ(lines, 4000u);
}

// Every line of a log file, each checked to be one whole log line of a text.
std::vector<std::string> WholeLines(const std::string &bytes)
{
    // Failures are noted without stopping, as a function that returns a value cannot use ASSERT. A
    // bad line is still returned, so the caller's comparison shows it in place.
    std::vector<std::string> lines;
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "cut line at the end: " << bytes.substr(start);
            break;
        }
        const std::string line = bytes.substr(start, end - start);
        // The first quote after the opening one must be the last character. Two lines glued as
        // "a""b" fail, since a quote turns up at index 2 of 6. The texts tested must therefore
        // hold no quotes themselves.
        EXPECT_TRUE(line.size() >= 2 && line.front() == '"' && line.back() == '"' &&
                    line.find('"', 1) == line.size() - 1)
            << "glued or cut line: " << line;
        lines.push_back(line);
        start = end + 2;
    }
    return lines;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        // For a last piece without a line break, end is npos and the length runs past the text,
        // which substr cuts to what is left. A final line break adds no empty entry.
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// A file that stops growing part-way through a write, as on a full disk. The
// process's file-size limit cuts a write short the same way, with no mount needed.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is set, because its default action ends the process.
    // The limit counts for each file the process writes, not only the log under test.
    explicit FileSizeLimit(rlim_t bytes)
    {
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN); // the write then just fails
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limited = m_saved;
        // Only the soft limit is lowered. The hard one stays, so an unprivileged process can raise
        // the soft limit again in Lift.
        limited.rlim_cur = bytes;
        m_ok = setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() { Lift(); }
    // The limit goes first, then the handler, so no write can meet the limit with the default
    // action back in place. A second call, from the destructor after an explicit one, sets the
    // same values again.
    void Lift()
    {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool Ok() const { return m_ok; }

private:
    rlimit m_saved{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_ok = false;
};

TEST_F(LocalTimeUtc, WriteCutShortKeepsWholeLinesAndReportsTheEpisodeOnce)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    // 51 bytes a line: 19 whole lines fit in 1000 bytes, the 20th is cut.
    auto text = [](int i) { return "line " + std::string(40, 'x') + (i < 10 ? "0" : "") + std::to_string(i); };
    std::vector<std::string> expected;
    ::testing::internal::CaptureStderr();
    {
        FileSizeLimit full(1000);
        ASSERT_TRUE(full.Ok());
        DayFile file;
        ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
        for (int i = 0; i < 40; ++i)
            movra::LogLine(file, writer, text(i));
        file.Close();
        // Still full for the next message: its lines are lost too, without a new report.
        ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
        // Opening succeeds although nothing more fits, so a successful opening alone must not
        // count as the end of the trouble.
        for (int i = 40; i < 43; ++i)
            movra::LogLine(file, writer, text(i));
        file.Close();

        full.Lift();
        ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
        movra::LogLine(file, writer, "space is back");
        movra::LogLine(file, writer, "and stays");
        file.Close();
    }
    const std::vector<std::string> reports = SplitLines(::testing::internal::GetCapturedStderr());

    for (int i = 0; i < 19; ++i)
        expected.push_back("\"" + text(i) + "\"");
    expected.push_back("\"space is back\"");
    expected.push_back("\"and stays\"");
    EXPECT_EQ(WholeLines(movratest::ReadFileBytes(dir.file("data_20170305.log"))), expected);

    const std::string me = program_invocation_short_name;
    // Stops the test here on a wrong count, because the checks below index both entries.
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0].rfind(me + ": cannot write data_20170305.log in ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(": File too large; its lines are lost until it can be written again"), std::string::npos)
        << reports[0];
    EXPECT_EQ(reports[1], me + ": data_20170305.log is written again; 24 lines were lost");
}

// A long line cut off by the full disk is taken back, and the room that gives back
// takes the short lines of the next messages: they are kept, and the full disk stays
// one episode until there is room again.
TEST_F(LocalTimeUtc, LongLineCutShortIsTakenBackWhole)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    const std::string longText(200 * 1024, 'L'); // written on its own, not held
    ::testing::internal::CaptureStderr();
    {
        FileSizeLimit full(100 * 1024);
        ASSERT_TRUE(full.Ok());
        DayFile file;
        ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
        // This line takes 10 bytes of the 102400 allowed, so a large part of the long line can
        // reach the file before the write fails.
        movra::LogLine(file, writer, "before");
        movra::LogLine(file, writer, longText);
        file.Close();
        for (int message = 0; message < 3; ++message) {
            ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
            movra::LogLine(file, writer, "short " + std::to_string(message));
            movra::LogLine(file, writer, longText);
            file.Close();
        }
        full.Lift();
        ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
        movra::LogLine(file, writer, "after");
        file.Close();
    }
    const std::vector<std::string> reports = SplitLines(::testing::internal::GetCapturedStderr());
    EXPECT_EQ(WholeLines(movratest::ReadFileBytes(dir.file("data_20170305.log"))),
              (std::vector<std::string>{"\"before\"", "\"short 0\"", "\"short 1\"", "\"short 2\"", "\"after\""}));
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    // One long line from the first message and one from each of the three later ones make 4. The
    // short lines that got through neither count as lost nor end the episode.
    EXPECT_EQ(reports[1], std::string(program_invocation_short_name) + ": data_20170305.log is written again; 4 lines were lost");
}

// A file that cannot be opened: the standard-output line every time, as ever, and on
// standard error one report for the episode and one with the lines lost once it is over.
TEST_F(LocalTimeUtc, UnopenableFileIsReportedOncePerEpisodeOnStandardError)
{
    movratest::TempDir dir;
    movra::LogLineWriter writer;
    std::filesystem::create_directory(dir.file("data_20170305.log"));
    DayFile file;
    std::vector<std::pair<std::string, std::string>> told; // kind and problem, as the status line hears them
    movra::WriteTrouble::SetObserver(
        [&told](const std::string &kind, const std::string &problem) { told.emplace_back(kind, problem); });
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Three failed openings with two lines each, one a text and one a number, give the 6 lost
    // lines reported below.
    for (int message = 0; message < 3; ++message) {
        EXPECT_FALSE(file.Open("data_", ".log", 1488722585));
        movra::LogLine(file, writer, "lost");
        movra::LogLine(file, writer, 7);
        file.Close();
    }
    std::filesystem::remove(dir.file("data_20170305.log"));
    ASSERT_TRUE(file.Open("data_", ".log", 1488722585));
    movra::LogLine(file, writer, "kept");
    file.Close();
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::vector<std::string> reports = SplitLines(::testing::internal::GetCapturedStderr());

    const std::string stdoutLine = "error：can not find or create the file which named \"data_20170305.log\".\n";
    EXPECT_EQ(out, stdoutLine + stdoutLine + stdoutLine);
    const std::string me = program_invocation_short_name;
    ASSERT_EQ(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports[0], me + ": cannot write data_20170305.log in " + dir.path().string() +
                              ": Is a directory; its lines are lost until it can be written again");
    EXPECT_EQ(reports[1], me + ": data_20170305.log is written again; 6 lines were lost");
    EXPECT_EQ(movratest::ReadFileBytes(dir.file("data_20170305.log")), "\"kept\"\r\n");
    movra::WriteTrouble::SetObserver(nullptr);
    // The observer hears of the kind of file, with a star in place of the day, and an empty
    // problem once writing works again. Three failed messages give one pair for the start and one
    // for the end.
    const std::vector<std::pair<std::string, std::string>> episode = {
        {"data_*.log", "data_20170305.log: Is a directory"}, {"data_*.log", ""}};
    EXPECT_EQ(told, episode);
}

} // namespace
