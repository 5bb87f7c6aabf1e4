// Alarms that wait for the host's area table, with the real program, library, host
// simulator and HTTP sink: none is stranded by a link that drops or a host that
// does not answer, none takes the names of another host connection, and a stop
// leaves none behind without a trace, whatever the service does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "e2e/system.h"

namespace {

using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

bool Contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

const std::string kAskLines =
    Line("tarq_zavik_client_get_machine_areainfo success!") + Line("报警主机连接号为：") + "1\r\n";

// An alarm of the test host numbered by its zone, and what the sink gets for it.
std::string Alarm(int guardcode)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":)" + std::to_string(guardcode) + "}";
}
std::string NamedBody(int guardcode)
{
    return std::string(u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":)") +
           (guardcode == 6 ? u8R"("红外探测器"})" : u8R"(""})");
}
// Forwarded as the host sent it: the service still learns which zone alarmed.
std::string UnnamedBody(int guardcode)
{
    return "key=" + Alarm(guardcode);
}

// Sends alarms while the host leaves area requests unanswered, and waits until the
// host has seen each request.
void SendUnansweredAlarms(RunningSystem &system, const std::vector<int> &guardcodes)
{
    ASSERT_TRUE(system.host().WriteLine("@areainfo off"));
    for (const int guardcode : guardcodes) {
        ASSERT_TRUE(system.host().WriteLine(Alarm(guardcode)));
        ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1 unanswered", 10s)) << system.Diagnostics();
    }
}

std::vector<std::string> SinkBodies(RunningSystem &system, std::size_t count, std::chrono::milliseconds within)
{
    std::vector<std::string> bodies;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (bodies.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto body = left.count() > 0 ? system.sink().ReadLine(left) : std::nullopt;
        if (!body)
            break;
        bodies.push_back(*body);
    }
    return bodies;
}

// The link drops right after the alarms, their requests unanswered: the restored
// link asks again at once, and the host's answer names them all.
TEST(WaitingAlarms, LinkRestoredAsksAgainAndTheAlarmsGoOutNamed)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendUnansweredAlarms(system, {6, 7, 8}));
    ASSERT_TRUE(system.host().WriteLine("@areainfo on"));
    ASSERT_TRUE(system.host().WriteLine("@drop"));
    ASSERT_TRUE(system.host().WaitForLine("client connected", 20s)) << system.Diagnostics();

    // Well before the 10-second repeat: the restored link's own request.
    ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 5s)) << system.Diagnostics();
    EXPECT_EQ(SinkBodies(system, 3, 5s), (std::vector<std::string>{NamedBody(6), NamedBody(7), NamedBody(8)}))
        << system.Diagnostics();

    const std::string data = system.DayFile("data_", ".log");
    EXPECT_TRUE(Contains(data, Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"restored\\\"}") + kAskLines))
        << data;
}

// A host that never answers: asked once more after 10 s; after 30 s the alarm is
// posted as the host sent it, in a data-log block that says why.
TEST(WaitingAlarms, UnansweredAlarmIsAskedForAgainThenForwardedWithoutNames)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(SendUnansweredAlarms(system, {6}));

    ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1 unanswered", 15s)) << "no repeated request";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 9s);
    EXPECT_EQ(SinkBodies(system, 1, 30s), std::vector<std::string>{UnnamedBody(6)}) << system.Diagnostics();
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 29s);

    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("data_", ".log"), Line("报送报警数据end!")); }, 5s));
    const std::string data = system.DayFile("data_", ".log");
    const std::string alarm = "{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                              "\\\"partcode\\\":2,\\\"guardcode\\\":6}";
    EXPECT_TRUE(Contains(data, Line("no area table from the host in 30 s: forwarded without names") +
                                   Line("该数据为报警数据，报送!") + Line("") + Line("") + Line(alarm) +
                                   Line("报送报警数据end!")))
        << data;
    // The repeat is a block of its own: the time line, then the request's lines.
    EXPECT_TRUE(Contains(data, "\"\r\n" + kAskLines + "\"现在时间是")) << data;
    EXPECT_TRUE(Contains(system.DayFile("demo_", ".json"), Line(alarm)));
}

// A reply names only the alarms of its host connection: an alarm of connection 2
// waits for its own table instead of taking connection 1's names.
TEST(WaitingAlarms, AReplyNamesOnlyTheAlarmsOfItsConnection)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine(R"({"message":"alarm","connect":2,"eventflag":0,"partcode":2,"guardcode":6})"));
    ASSERT_TRUE(system.host().WaitForLine("areainfo connect=2", 10s)) << system.Diagnostics();
    // The host answers with connection 1's table; then an alarm of connection 1.
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    EXPECT_EQ(SinkBodies(system, 1, 10s), std::vector<std::string>{NamedBody(6)}) << system.Diagnostics();

    ASSERT_TRUE(system.host().WriteLine(
        u8R"({"message":"设备信息","connect":2,"基本分区":[{"areaNo":"2","areaName":"二号机房","防区":[{"zoneNo":"6","zoneName":"门磁"}]}]})"));
    EXPECT_EQ(SinkBodies(system, 1, 10s),
              std::vector<std::string>{
                  u8R"(key={"message":"alarm","connect":2,"eventflag":0,"partcode":"二号机房","guardcode":"门磁"})"})
        << system.Diagnostics();
}

struct StopOutcome {
    std::chrono::milliseconds took{};
    std::vector<std::string> bodies; // what reached the sink
    std::string output;              // the program's standard output and error
    std::string data;                // the data log
};

// Alarms wait for their table while the service accepts and never answers; SIGTERM.
StopOutcome StopWithAlarmsWaiting(RunningSystem &system, const std::vector<int> &guardcodes)
{
    StopOutcome outcome;
    EXPECT_TRUE(system.Start()) << system.Diagnostics();
    SendUnansweredAlarms(system, guardcodes);
    const auto signalled = std::chrono::steady_clock::now();
    EXPECT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(20s);
    outcome.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    EXPECT_TRUE(status && status->Success()) << system.Diagnostics();
    outcome.bodies = SinkBodies(system, guardcodes.size(), 1s);
    for (int line = 0; line < 1000 && system.program().ReadLine(0ms); ++line) {
    } // what it wrote last, unread so far
    outcome.output = system.program().Transcript();
    outcome.data = system.DayFile("data_", ".log");
    return outcome;
}

SystemOptions ServiceThatNeverAnswers(const std::string &configMembers = std::string())
{
    SystemOptions options;
    options.sinkArgs = {"--delay-ms", "600000"};
    options.configMembers = configMembers;
    return options;
}

// Without retries: within 10 s, every alarm is either posted without names or, with no
// time left to post it, left with its host: said on standard error and in the data
// log, and not acknowledged, so the next start gets it again and posts it, named.
// Nothing is posted twice.
TEST(WaitingAlarms, StopWithASilentServiceEndsInTimeAndLeavesNoAlarmUntold)
{
    RunningSystem system(ServiceThatNeverAnswers());
    const std::vector<int> alarms{6, 7, 8, 9, 10, 11};
    const StopOutcome outcome = StopWithAlarmsWaiting(system, alarms);
    EXPECT_LT(outcome.took, 10s);
    RecordProperty("stop_ms", static_cast<int>(outcome.took.count()));

    std::vector<int> leftWithHost;
    for (const int guardcode : alarms) {
        SCOPED_TRACE(guardcode);
        const bool wasPosted =
            std::find(outcome.bodies.begin(), outcome.bodies.end(), UnnamedBody(guardcode)) != outcome.bodies.end();
        const bool saidLeft = Contains(outcome.output, "stopping: no time left to post: not acknowledged, the host "
                                                       "sends it again to the next start: " + Alarm(guardcode));
        EXPECT_NE(wasPosted, saidLeft) << outcome.output;
        if (saidLeft)
            leftWithHost.push_back(guardcode);
    }
    EXPECT_LT(leftWithHost.size(), alarms.size());
    ASSERT_FALSE(leftWithHost.empty());
    EXPECT_TRUE(Contains(outcome.data, Line("stopping: forwarded without names"))) << outcome.data;
    EXPECT_TRUE(Contains(outcome.data, Line("stopping: no time left to post: the host sends it again to the next start")))
        << outcome.data;
    EXPECT_FALSE(Contains(outcome.output, "not forwarded")) << outcome.output;

    // The next start: the host sends again exactly what was not posted, named now.
    ASSERT_TRUE(system.host().WriteLine("@areainfo on"));
    ASSERT_TRUE(system.RestartSink()) << system.Diagnostics();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    std::vector<std::string> expected;
    for (const int guardcode : leftWithHost)
        expected.push_back(NamedBody(guardcode));
    EXPECT_EQ(SinkBodies(system, expected.size() + 1, 10s), expected) << system.Diagnostics();
}

// With retries on the alarms are in custody: a stop leaves them on disk at once,
// and the next start asks for their names again and posts every one, named.
TEST(WaitingAlarms, StopWithRetriesOnKeepsTheWaitingAlarmsForTheNextStart)
{
    RunningSystem system(ServiceThatNeverAnswers(R"(,"retry":"on")"));
    const std::vector<int> alarms{6, 7, 8, 9, 10, 11};
    const StopOutcome outcome = StopWithAlarmsWaiting(system, alarms);
    EXPECT_LT(outcome.took, 5s);
    EXPECT_FALSE(Contains(outcome.output, "not forwarded")) << outcome.output;
    EXPECT_TRUE(outcome.bodies.empty());

    // The host answers again and the service is itself again.
    ASSERT_TRUE(system.host().WriteLine("@areainfo on"));
    ASSERT_TRUE(system.RestartSink()) << system.Diagnostics();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    std::vector<std::string> expected;
    for (const int guardcode : alarms)
        expected.push_back(NamedBody(guardcode));
    EXPECT_EQ(SinkBodies(system, alarms.size(), 20s), expected) << system.Diagnostics();
}

} // namespace
