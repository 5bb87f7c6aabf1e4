// movra-log: day files written by the program's own log-line writer, read back as
// UTF-8 text one entry per line. Narrow literals are GBK (what the files hold);
// u8 literals are what a reader sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "logging/daystamp.h"
#include "logging/logline.h"
#include "support/childprocess.h"
#include "support/tempdir.h"
#include "tools/log/logentry.h"

namespace {

using namespace std::chrono_literals;
using movratest::ChildOptions;
using movratest::ChildProcess;
using movratest::TempDir;

constexpr std::chrono::milliseconds kWait = 15s;

std::string MovraLogPath()
{
    const char *dir = std::getenv("MOVRA_BIN_DIR");
    return std::string(dir != nullptr ? dir : "bin") + "/movra-log";
}

// A log line exactly as the program writes it, CR LF included.
std::string Line(const char *text)
{
    std::string line = movra::LogLineWriter().Write(text);
    return line.substr(0, line.size() - 1) + "\r\n";
}

std::string Line(int value)
{
    std::string line = movra::LogLineWriter().Write(value);
    return line.substr(0, line.size() - 1) + "\r\n";
}

void Append(const std::filesystem::path &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Runs movra-log to its end and returns its output lines (with standard error's when
// asked); status in *status.
std::vector<std::string> RunToEnd(const std::vector<std::string> &args, int *status = nullptr, bool withErrors = false)
{
    ChildProcess child;
    ChildOptions options;
    options.stdinFromDevNull = true;
    options.mergeStderr = withErrors;
    EXPECT_TRUE(child.Start(MovraLogPath(), args, options)) << child.error();
    std::vector<std::string> lines;
    while (const std::optional<std::string> line = child.ReadLine(kWait))
        lines.push_back(*line);
    const std::optional<movratest::ExitStatus> exit = child.Wait(kWait);
    EXPECT_TRUE(exit && exit->exited);
    if (status)
        *status = exit && exit->exited ? exit->code : -1;
    return lines;
}

TEST(ReadableEntry, EachLogLineBecomesOneLineOfUtf8)
{
    struct Case {
        std::string line; // without CR LF
        std::string shown;
    } cases[] = {
        {Line("************* program start!"), u8"************* program start!"},
        {Line("报警主机连接号为："), u8"报警主机连接号为："},
        {Line("现在时间是2017年03月05日 14:03:05"), u8"现在时间是2017年03月05日 14:03:05"},
        {Line(12), "12"},
        {Line(-3), "-3"},
        {Line(""), ""},
        {Line("{\"connect\":1}"), "{\"connect\":1}"},
        {Line("a\\b"), "a\\b"},
        // 0x5C as the trail byte of a GBK character is doubled in the file and one
        // character when read back.
        {Line("\x95\x5C"), u8"昞"},
        {Line("two\r\nlines\tand\x1b[0m"), "two\\r\\nlines\\tand\\u001B[0m"},
        {"\"cut off by a cra", u8"(unreadable) \"cut off by a cra"},
        {"\"报警\" extra", u8"(unreadable) \"报警\" extra"},
    };
    for (Case &c : cases) {
        if (c.line.size() >= 2 && c.line.compare(c.line.size() - 2, 2, "\r\n") == 0)
            c.line.resize(c.line.size() - 2);
        EXPECT_EQ(movra::ReadableEntry(c.line), c.shown) << c.line;
    }
}

TEST(TakeCompleteLines, KeepsAnUnfinishedLastLine)
{
    std::string buffer = "\"a\"\r\n1\n\"b";
    std::vector<std::string> lines;
    movra::TakeCompleteLines(buffer, [&](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines, (std::vector<std::string>{"\"a\"", "1"}));
    EXPECT_EQ(buffer, "\"b");
}

class DayFiles : public ::testing::Test {
protected:
    DayFiles()
    {
        Append(m_dir.file("data_20170305.log"), Line("现在时间是2017年03月05日 14:03:05") + Line("enter DealJSONData!") +
                                                    Line("{\"alarm\":\"防区报警\"}") + Line(3));
        Append(m_dir.file("start_20170305.log"), Line("************* program start!") + Line("tarq_zavik_client_init success!"));
        Append(m_dir.file("demo_20170305.json"), Line("{\"area\":\"一楼\"}"));
    }
    std::string Dir() const { return m_dir.path().string(); }
    TempDir m_dir{false};
};

TEST_F(DayFiles, PrintsTheChosenFileOfTheDay)
{
    const std::vector<std::string> data{u8"现在时间是2017年03月05日 14:03:05", "enter DealJSONData!",
                                        u8"{\"alarm\":\"防区报警\"}", "3"};
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-C", Dir(), "-d", "20170305"}, data},
        {{"--directory", Dir(), "--day", "20170305", "--lines", "2"}, {data[2], data[3]}},
        {{"-C", Dir(), "-d", "20170305", "-n", "0"}, {}},
        {{"-C", Dir(), "-d", "20170305", "-s"}, {"************* program start!", "tarq_zavik_client_init success!"}},
        {{"-C", Dir(), "-d", "20170305", "--record"}, {u8"{\"area\":\"一楼\"}"}},
        // A past day's file is complete: following it prints it and ends.
        {{"-f", "-C", Dir(), "-d", "20170305", "-n", "2"}, {data[2], data[3]}},
        {{Dir() + "/demo_20170305.json"}, {u8"{\"area\":\"一楼\"}"}},
        {{Dir() + "/demo_20170305.json", Dir() + "/start_20170305.log"},
         {"==> " + Dir() + "/demo_20170305.json <==", u8"{\"area\":\"一楼\"}", "",
          "==> " + Dir() + "/start_20170305.log <==", "************* program start!", "tarq_zavik_client_init success!"}},
    };
    for (const Case &c : cases) {
        int status = -1;
        EXPECT_EQ(RunToEnd(c.args, &status), c.lines) << c.args.back();
        EXPECT_EQ(status, 0) << c.args.back();
    }
}

TEST_F(DayFiles, MistakesEndWithAStatusAndAReason)
{
    struct Case {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"-C", Dir(), "-d", "20170306"}, 1}, {{"-d", "2017-03-05"}, 2}, {{"-n", "x"}, 2},
        {{"--day"}, 2},                       {{"--bogus"}, 2},          {{"-f", "a", "b"}, 2},
    };
    for (const Case &c : cases) {
        ChildProcess child;
        ChildOptions options;
        options.stdinFromDevNull = true;
        options.mergeStderr = true;
        ASSERT_TRUE(child.Start(MovraLogPath(), c.args, options)) << child.error();
        const std::optional<std::string> first = child.ReadLine(kWait);
        ASSERT_TRUE(first) << c.args.back();
        EXPECT_EQ(first->rfind("movra-log: ", 0), 0u) << *first;
        const std::optional<movratest::ExitStatus> exit = child.Wait(kWait);
        ASSERT_TRUE(exit && exit->exited) << c.args.back();
        EXPECT_EQ(exit->code, c.status) << c.args.back();
    }
}

// Options that choose two different things, or a day the calendar lacks, are
// refused before anything is read, with what was wrong.
TEST_F(DayFiles, ChoicesThatContradictOrNoCalendarHasAreRefused)
{
    const std::string file = Dir() + "/data_20170305.log";
    struct Case {
        std::vector<std::string> args;
        std::string said;
    } cases[] = {
        {{"-C", Dir(), "-s", "-r"}, "movra-log: -r after -s: one kind of file at a time"},
        {{"-C", Dir(), "--record", "--start"}, "movra-log: --start after -r: one kind of file at a time"},
        {{"-C", Dir(), "-d", "20170305", "--day", "20170306"},
         "movra-log: --day 20170306 after -d 20170305: one day at a time"},
        {{"-d", "20261340"}, "movra-log: -d needs a day as YYYYMMDD, not 20261340"},
        {{"-d", "20170229"}, "movra-log: -d needs a day as YYYYMMDD, not 20170229"},
        {{"-d", "20170005"}, "movra-log: -d needs a day as YYYYMMDD, not 20170005"},
        {{"-s", file},
         "movra-log: FILE and -s do not go together: -C, -d, -s and -r choose a day file, FILE names the file itself"},
        {{file, "-C", Dir()},
         "movra-log: FILE and -C do not go together: -C, -d, -s and -r choose a day file, FILE names the file itself"},
    };
    for (const Case &c : cases) {
        int status = -1;
        const std::vector<std::string> lines = RunToEnd(c.args, &status, true);
        ASSERT_FALSE(lines.empty()) << c.said;
        EXPECT_EQ(lines.front(), c.said);
        EXPECT_EQ(status, 2) << c.said;
    }

    // The same option twice with the same choice, and 29 February of a leap year, are fine.
    int status = -1;
    EXPECT_EQ(RunToEnd({"-C", Dir(), "-s", "--start", "-d", "20170305", "-d", "20170305"}, &status, true),
              (std::vector<std::string>{"************* program start!", "tarq_zavik_client_init success!"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(RunToEnd({"-C", Dir(), "-d", "20160229", "-r"}, &status, true).front(),
              "movra-log: cannot read " + Dir() + "/demo_20160229.json: No such file or directory");
    EXPECT_EQ(status, 1);
}

// A day without a file of the kind asked for: the days there are, consecutive days
// as one range; names that are no day of the calendar and other kinds do not count.
TEST(MissingDay, SaysTheDaysThereAre)
{
    const TempDir dir(false);
    const std::string d = dir.path().string();
    for (const char *name :
         {"data_20170228.log", "data_20170301.log", "data_20170302.log", "data_20170304.log", "data_20170231.log",
          "data_2017030.log", "start_20170303.log", "demo_20170303.json", "demo_20170304.json"})
        Append(dir.file(name), Line("x"));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> said;
    } cases[] = {
        {{"-C", d, "-d", "20170303"},
         {"movra-log: cannot read " + d + "/data_20170303.log: No such file or directory",
          "movra-log: " + d + " holds data logs of 20170228 to 20170302, 20170304"}},
        {{"-C", d, "-d", "20170301", "-r"},
         {"movra-log: cannot read " + d + "/demo_20170301.json: No such file or directory",
          "movra-log: " + d + " holds forward records of 20170303 to 20170304"}},
        // Following a past day that has no file: nothing to wait for.
        {{"-C", d, "-d", "20170302", "-s", "-f"},
         {"movra-log: cannot read " + d + "/start_20170302.log: No such file or directory",
          "movra-log: " + d + " holds start logs of 20170303"}},
        {{"-C", d + "/none", "-d", "20170302"},
         {"movra-log: cannot read " + d + "/none/data_20170302.log: No such file or directory",
          "movra-log: cannot list " + d + "/none: No such file or directory"}},
    };
    for (const Case &c : cases) {
        int status = -1;
        EXPECT_EQ(RunToEnd(c.args, &status, true), c.said);
        EXPECT_EQ(status, 1);
    }
    const TempDir empty(false);
    int status = -1;
    EXPECT_EQ(RunToEnd({"-C", empty.path().string(), "-s"}, &status, true).back(),
              "movra-log: " + empty.path().string() + " holds no start logs");
    EXPECT_EQ(status, 1);
}

TEST_F(DayFiles, FollowPrintsEntriesAsTheyAreCompleted)
{
    const std::filesystem::path file = m_dir.file("data_20170305.log");
    ChildProcess child;
    ChildOptions options;
    options.stdinFromDevNull = true;
    ASSERT_TRUE(child.Start(MovraLogPath(), {"-f", "-n", "1", file.string()}, options)) << child.error();
    EXPECT_EQ(child.ReadLine(kWait), std::optional<std::string>("3"));

    // Half a line waits for its end; then both entries come, in order.
    const std::string alarm = Line("报警：一楼");
    Append(file, alarm.substr(0, 5));
    Append(file, alarm.substr(5) + Line(-1));
    EXPECT_EQ(child.ReadLine(kWait), std::optional<std::string>(u8"报警：一楼"));
    EXPECT_EQ(child.ReadLine(kWait), std::optional<std::string>("-1"));
    child.Signal(SIGTERM);
    EXPECT_TRUE(child.Wait(kWait));
}

TEST(FollowToday, WaitsForTodaysDataLogInTheDirectory)
{
    const TempDir dir(false);
    ChildProcess child;
    ChildOptions options;
    options.stdinFromDevNull = true;
    options.mergeStderr = true;
    ASSERT_TRUE(child.Start(MovraLogPath(), {"-C", dir.path().string(), "-f"}, options)) << child.error();
    const std::string today = "data_" + movra::DayStamp(std::time(nullptr)) + ".log";
    ASSERT_TRUE(child.WaitForLine([&](const std::string &line) { return line.find("waiting for") != std::string::npos; },
                                  kWait))
        << child.Transcript();
    EXPECT_NE(child.Transcript().find(today), std::string::npos) << child.Transcript();

    Append(dir.file(today), Line("enter DealJSONData!"));
    EXPECT_EQ(child.ReadLine(kWait), std::optional<std::string>("enter DealJSONData!"));
    child.Signal(SIGTERM);
    EXPECT_TRUE(child.Wait(kWait));
}

} // namespace
