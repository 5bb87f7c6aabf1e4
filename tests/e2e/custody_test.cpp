// Custody of alarms ("retry": "on") with the real program, library, host simulator
// and HTTP sink: a hanging service holds up no message of the host, and an alarm
// the host sent is never lost, whatever happens to the program.
#include <gtest/gtest.h>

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

std::string Alarm(int n)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"n":)" + std::to_string(n) + "}";
}
std::string Body(int n)
{
    return u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","n":)" +
           std::to_string(n) + "}";
}

// The service hangs on every post; the host's next message reaches the data log at
// once all the same, while the alarm's post still waits.
TEST(Custody, AHangingServiceHoldsUpNoMessageOfTheHost)
{
    SystemOptions options;
    options.configMembers = R"(,"retry":"on")";
    options.sinkArgs = {"--delay-ms", "600000"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine(Alarm(1)));
    ASSERT_TRUE(system.sink().WaitForLine(Body(1), 10s)) << system.Diagnostics(); // the post hangs now

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.host().WriteLine(R"({"message":"status","connect":1,"seq":"after the alarm"})"));
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("data_", ".log"), "after the alarm"); }, 10s))
        << system.Diagnostics();
    RecordProperty("status_to_data_log_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - sent)
                                        .count()));
    // The post is still in flight: its block has not been written.
    EXPECT_FALSE(Contains(system.DayFile("data_", ".log"), "post of alarm ")) << system.DayFile("data_", ".log");

    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(10s);
    ASSERT_TRUE(status && status->Success()) << system.Diagnostics();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 5s);
}

} // namespace
