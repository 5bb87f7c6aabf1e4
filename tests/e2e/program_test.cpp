// The real program, library, host simulator and HTTP sink together on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>
#include <thread>

#include "e2e/system.h"

namespace {

using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

// Each test starts a RunningSystem, which joins the program, a simulated alarm host and an HTTP
// sink, then types commands such as "@alarm 2 6" into the host and checks what comes out at the
// far end. The evidence is twofold: the body the sink received, and the day files the program
// writes in its working directory. Because the processes run side by side, a test waits for a line
// or polls a file before its next step. Most log checks come after the program has exited, when
// the files can no longer change.
bool Contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// Builds one log line as the program writes it: the text in double quotes, then CR LF. The text is
// not escaped here, so a caller expecting JSON must put the backslash before each inner quote
// itself.
std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

// Ends the program with SIGTERM and expects a clean exit.
void Terminate(RunningSystem &system, std::chrono::milliseconds within)
{
    // ASSERT_ macros need a function that returns void, and a failure leaves only this helper: the
    // calling test carries on with its next statement.
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(within);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM" << system.Diagnostics();
    EXPECT_TRUE(status->Success()) << "exit code " << status->code << " signal " << status->signal;
}

TEST(EndToEnd, AlarmIsPostedWithAreaAndZoneNamesInUtf8)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 10s)) << system.Diagnostics();

    // The codes 2 and 6 of the command must arrive as the names the host gives for them, so both
    // values change from numbers to strings.
    const std::string enrichedUtf8 =
        u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})";
    // The predicate accepts any line, so this takes the first body the sink reports; the
    // comparison below therefore also shows that nothing else was posted ahead of the alarm.
    const auto body = system.sink().WaitForLine([](const std::string &) { return true; }, 10s);
    ASSERT_TRUE(body.has_value()) << system.Diagnostics();
    EXPECT_EQ(*body, "key=" + enrichedUtf8);

    // The log keeps a backslash before each inner quote, so every \\\" here stands for \" in the
    // file. This is the alarm as it came from the host, still with the numbers 2 and 6.
    const std::string alarmLine = Line("{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                                       "\\\"partcode\\\":2,\\\"guardcode\\\":6}");
    const std::string enrichedGbk = "{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                                    "\\\"partcode\\\":\\\"仓库\\\",\\\"guardcode\\\":\\\"红外探测器\\\"}";
    // The sink has the body before the program has finished logging the post. Waiting for the
    // closing line keeps SIGTERM from arriving while the records checked below are still being
    // written.
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("data_", ".log"), Line("报送报警数据end!")); }, 10s))
        << system.Diagnostics();
    Terminate(system, 10s);

    const std::string data = system.DayFile("data_", ".log");
    // The alarm's own record, then the reply's record, each complete and in order.
    const std::string alarmRecord = Line("********** enter CallBack DealJSONData! ") + alarmLine +
                                    Line("enter PostData!") + Line("---------------szJSONAlarm111111:") + alarmLine +
                                    Line("tarq_zavik_client_get_machine_areainfo success!") + Line("报警主机连接号为：") +
                                    "1\r\n" + Line("分区号为：") + "2\r\n" + Line("防区号为：") + "6\r\n";
    // The expected lines are joined into one string, so they must be adjacent: a line from
    // elsewhere in between would fail the check. The numbers 1, 2 and 6 stand on their lines
    // without quotes.
    EXPECT_TRUE(Contains(data, alarmRecord)) << data;
    const std::string forwardTail = Line("该数据为报警数据，报送!") + Line("仓库") + Line("红外探测器") +
                                    Line(enrichedGbk) + Line("报送报警数据end!");
    EXPECT_TRUE(Contains(data, forwardTail)) << data;

    // The forward record: the time line, then the enriched alarm.
    const std::string record = system.DayFile("demo_", ".json");
    const size_t firstEnd = record.find("\r\n");
    ASSERT_NE(firstEnd, std::string::npos) << record;
    // The time differs on each run, so only the start of the line is compared. With a start
    // position of 0, rfind can match nowhere but at the beginning.
    EXPECT_EQ(record.rfind(std::string("\"现在时间是"), 0), 0u) << record;
    // Skipping the two characters of CR LF leaves the whole rest of the file, so equality also
    // proves that exactly one alarm was recorded.
    EXPECT_EQ(record.substr(firstEnd + 2), Line(enrichedGbk)) << record;
    EXPECT_EQ(system.DayFile("respone_", ".txt"), "ok");

    const std::string start = system.DayFile("start_", ".log");
    EXPECT_TRUE(Contains(start, Line("tarq_zavik_client_connect success!"))) << start;
    EXPECT_TRUE(Contains(start, Line("************* program end!"))) << start;
}

TEST(EndToEnd, HostDropAndReconnectShowInTheDataLogAndAlarmsGoOn)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@drop"));
    ASSERT_TRUE(system.host().WaitForLine("client disconnected", 10s)) << system.Diagnostics();
    ASSERT_TRUE(system.host().WaitForLine("client connected", 20s)) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 3 9"));
    const auto body = system.sink().WaitForLine([](const std::string &) { return true; }, 10s);
    ASSERT_TRUE(body.has_value()) << system.Diagnostics();
    // The zone name for 9 contains double quotes itself; they must be escaped in the posted body
    // or it would not be valid JSON.
    EXPECT_EQ(*body,
              u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"机房","guardcode":"玻璃\"破碎\"探测器"})");
    Terminate(system, 10s);

    const std::string data = system.DayFile("data_", ".log");
    const size_t lost = data.find(Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"lost\\\","
                                       "\\\"reason\\\":\\\"closed by the host\\\"}"));
    const size_t restored = data.find(Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"restored\\\"}"));
    ASSERT_NE(lost, std::string::npos) << data;
    ASSERT_NE(restored, std::string::npos) << data;
    EXPECT_LT(lost, restored);
}

// A service started at boot before its host: the library keeps trying, and once the
// host is up its alarms reach the sink.
TEST(EndToEnd, HostThatComesUpAfterTheProgramIsConnectedAndItsAlarmPosted)
{
    SystemOptions options;
    options.hostLate = true;
    RunningSystem system(options);
    // Taken before Start, so the two seconds below include the start-up time and the wait for the
    // failure line; if they have already passed, the sleep returns at once.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("start_", ".log"), Line("tarq_zavik_client_connect failure!")); }, 10s))
        << system.Diagnostics();
    // The host comes up two seconds after the program: the case under test, not a wait for it.
    std::this_thread::sleep_until(started + 2s);
    ASSERT_TRUE(system.StartLateHost()) << system.Diagnostics();
    // Connecting and posting share one limit of 10 s from this moment. If the connection takes 3
    // s, the wait for the body gets the remaining 7 s.
    const auto hostUp = std::chrono::steady_clock::now();

    ASSERT_TRUE(system.host().WaitForLine("client connected", 10s)) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(hostUp + 10s - std::chrono::steady_clock::now());
    const auto body = system.sink().WaitForLine([](const std::string &) { return true; }, left);
    ASSERT_TRUE(body.has_value()) << "no alarm within 10 s of the host coming up" << system.Diagnostics();
    EXPECT_EQ(*body, u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})");
    Terminate(system, 10s);

    const std::string data = system.DayFile("data_", ".log");
    EXPECT_TRUE(Contains(data, Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"restored\\\"}"))) << data;
    EXPECT_FALSE(Contains(data, Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"lost\\\"}"))) << data;
}

TEST(EndToEnd, SinkDownGivesFailureLinesAndTheChainGoesOn)
{
    SystemOptions options;
    options.sinkDown = true;
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    // The second alarm is the point of the test: it gets its own failure record only if the first
    // failed post did not stop the processing.
    for (const char *alarm : {"@alarm 2 6", "@alarm 3 9"}) {
        ASSERT_TRUE(system.host().WriteLine(alarm));
        ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 10s)) << system.Diagnostics();
    }
    const std::string failure =
        Line("curl_easy_perform() failed: ") + Line("Couldn't connect to server") + Line("报送报警数据end!");
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] {
            const std::string data = system.DayFile("data_", ".log");
            // The second search starts one character further on, since starting at the same
            // position would find the first record again. Both alarms must have their three
            // adjacent failure lines.
            const size_t first = data.find(failure);
            return first != std::string::npos && data.find(failure, first + 1) != std::string::npos;
        },
        15s))
        << system.Diagnostics();
    Terminate(system, 10s);
}

// SIGINT (Ctrl-C) ends the program as SIGTERM and the close box do: status 0, the
// link closed, the start record complete and nothing written at shutdown.
TEST(EndToEnd, SigintEndsCleanly)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("start_", ".log"), Line("************* program end!")); }, 10s))
        << system.Diagnostics();
    // Copied only once the last start-up line is there; an earlier copy would differ from the
    // final file through start-up's own lines.
    const std::string startBefore = system.DayFile("start_", ".log");
    ASSERT_TRUE(system.program().Signal(SIGINT));
    const auto status = system.program().Wait(10s);
    ASSERT_TRUE(status.has_value()) << system.Diagnostics();
    EXPECT_TRUE(status->Success()) << "exit code " << status->code << " signal " << status->signal;
    EXPECT_TRUE(system.host().WaitForLine("client disconnected", 5s)) << system.Diagnostics();
    EXPECT_EQ(system.DayFile("start_", ".log"), startBefore);
}

TEST(EndToEnd, SigtermDuringASlowPostEndsRightAfterThePost)
{
    SystemOptions options;
    options.sinkArgs = {"--delay-ms", "2500", "--body", "slow"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    // The sink records the body as soon as the request arrives, then waits.
    ASSERT_TRUE(system.sink().WaitForLine([](const std::string &) { return true; }, 10s)) << system.Diagnostics();
    // The signal lands while the sink is still holding back its answer for 2.5 s, so the limit has
    // to cover the rest of that delay as well as the shutdown.
    Terminate(system, 8s);

    const std::string data = system.DayFile("data_", ".log");
    EXPECT_TRUE(Contains(data, Line("红外探测器") + Line("{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                                                    "\\\"partcode\\\":\\\"仓库\\\",\\\"guardcode\\\":\\\"红外探测器\\\"}") +
                                   Line("报送报警数据end!")))
        << data;
    EXPECT_FALSE(Contains(data, Line("curl_easy_perform() failed: "))) << data;
    // The sink's answer was sent after the signal, so finding it in full shows that the post was
    // completed and not broken off.
    EXPECT_EQ(system.DayFile("respone_", ".txt"), "slow");
    EXPECT_TRUE(system.host().WaitForLine("client disconnected", 5s)) << system.Diagnostics();
}

TEST(EndToEnd, FloodThenSigtermEndsPromptlyWithEveryDeliveredMessageWhole)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@flood 5000"));
    // Wait until the program is in the middle of the flood.
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("data_", ".log"), "\\\"seq\\\":200}"); }, 20s))
        << system.Diagnostics();
    // At number 200 up to 4799 messages may still be outstanding, yet the program gets only 2 s to
    // end.
    Terminate(system, 2s);

    // Every message in the data log is a whole record, and the sequence has no gap.
    const std::string data = system.DayFile("data_", ".log");
    const std::regex record("\"\\*\\*\\*\\*\\*\\*\\*\\*\\*\\* enter CallBack DealJSONData! \"\r\n"
                            "\"\\{\\\\\"message\\\\\":\\\\\"status\\\\\",\\\\\"connect\\\\\":1,\\\\\"seq\\\\\":(\\d+)\\}\"\r\n");
    // The iterator skips text that does not match, so a damaged record shows up as a gap: if
    // number 57 were torn, the next match would be 58 while 57 is expected. A torn last record has
    // no successor to reveal it, hence the check of the file's ending below.
    long expected = 0;
    for (auto it = std::sregex_iterator(data.begin(), data.end(), record); it != std::sregex_iterator(); ++it) {
        ASSERT_EQ(std::stol((*it)[1].str()), expected) << "message missing or out of order";
        ++expected;
    }
    // Numbering starts at 0 and number 200 was seen before the signal, so at least 201 records
    // must be there.
    EXPECT_GT(expected, 200);
    RecordProperty("delivered_before_signal", static_cast<int>(expected));
    // The file ends with a whole line: nothing was cut off at the signal.
    ASSERT_GE(data.size(), 2u);
    // The size check above is needed because size() - 2 is unsigned: for a shorter file it would
    // wrap around and substr would throw.
    EXPECT_EQ(data.substr(data.size() - 2), "\r\n");
}

} // namespace
