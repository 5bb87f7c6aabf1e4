// The real program with --keep-days: old day files go at start, the rest stays.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <string>

#include "e2e/system.h"
#include "logging/daystamp.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;

// Seeds a temporary directory with day files of several ages, starts the real program there with
// one day to keep, and checks which files survive. The files must exist before the start, since
// removal happens during it. The removal message, then the start log's closing line, mark when
// each check may run, and a SIGTERM must end in a successful exit.
TEST(KeepDays, HeadlessProgramRemovesDayFilesOlderThanTheDaysKept)
{
    const movratest::TempDir dir(false);
    const std::time_t now = std::time(nullptr);
    const std::string today = movra::DayStamp(now);
    // 49 hours back: even across a 25-hour day at a clock change, the stamp falls at least two
    // dates before today.
    const std::string twoDaysAgo = movra::DayStamp(now - 2 * 86400 - 3600);
    const std::string old[] = {"data_20000101.log", "start_20000101.log", "demo_20000101.json", "respone_20000101.txt",
                               "data_" + twoDaysAgo + ".log"};
    // The .bak name carries an old date but goes on after ".log", so it must not count as a day
    // file.
    const std::string kept[] = {"data_" + today + ".log", "respone_" + today + ".txt", "data_20000101.log.bak"};
    for (const std::string &name : old)
        movratest::WriteFileBytes(dir.file(name), "\"old\"\r\n");
    for (const std::string &name : kept)
        movratest::WriteFileBytes(dir.file(name), "\"kept\"\r\n");

    movratest::ChildProcess program;
    ASSERT_TRUE(program.Start(e2e::BinDir() + "/MovraClientDemo", {"--headless", "--keep-days", "1"},
                              {dir.path().string(), {}, true, true}))
        << program.error();
    // Five is the size of old: four files of 2000 and one of two days ago.
    ASSERT_TRUE(program.WaitForLine(
        [](const std::string &line) { return line.find("removed 5 day file(s) of the days before") == 0; }, 20s))
        << program.Transcript();
    for (const std::string &name : old)
        EXPECT_FALSE(std::filesystem::exists(dir.file(name))) << name;
    // Comparing the bytes also catches a file that was kept but rewritten or appended to.
    for (const std::string &name : kept)
        EXPECT_EQ(movratest::ReadFileBytes(dir.file(name)), "\"kept\"\r\n") << name;

    // Ended once start-up is done, as an administrator's stop would.
    ASSERT_TRUE(e2e::RunningSystem::WaitUntil(
        [&] {
            return movratest::ReadFileBytes(dir.file("start_" + today + ".log")).find("program end!") !=
                   std::string::npos;
        },
        20s))
        << program.Transcript();
    ASSERT_TRUE(program.Signal(SIGTERM));
    const auto status = program.Wait(20s);
    ASSERT_TRUE(status.has_value()) << program.Transcript();
    EXPECT_TRUE(status->Success()) << program.Transcript();
}

} // namespace
