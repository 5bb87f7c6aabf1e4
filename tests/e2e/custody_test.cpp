// Custody of alarms ("retry": "on") with the real program, library, host simulator
// and HTTP sink: a hanging service holds up no message of the host, and an alarm
// the host sent is never lost, whatever happens to the program.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What reached the sink (with --header X-Movra-Alarm-Id --out FILE): per alarm
// number "n", the ids its posts carried.
std::map<int, std::set<std::string>> IdsByAlarm(const std::string &path)
{
    std::map<int, std::set<std::string>> ids;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        const std::size_t at = line.rfind("\"n\":");
        if (tab != std::string::npos && at != std::string::npos)
            ids[std::atoi(line.c_str() + at + 4)].insert(line.substr(0, tab));
    }
    return ids;
}

const std::vector<std::string> kSinkWithIds{"--header", "X-Movra-Alarm-Id", "--out", "bodies.txt"};

// Retries on, the sink writing each body with its alarm id to bodies.txt.
SystemOptions RetryingWithIds()
{
    SystemOptions options;
    options.configMembers = R"(,"retry":"on")";
    options.sinkArgs = kSinkWithIds;
    return options;
}

// The client's frames the host saw on each link, as its transcript gives them: for
// each "client connected", whether the hello came before any request.
// For each "client connected", the first of the client's frames the host reported:
// "hello", "request", or nothing (a client killed before the host read anything).
std::vector<std::string> FirstFramePerLink(const std::string &transcript)
{
    std::vector<std::string> links;
    bool open = false;
    std::istringstream in(transcript);
    for (std::string line; std::getline(in, line);) {
        if (line == "client connected") {
            links.emplace_back();
            open = true;
        } else if (open && line.rfind("hello revision=", 0) == 0) {
            links.back() = "hello";
            open = false;
        } else if (open && (line.rfind("areainfo ", 0) == 0 || line.rfind("place ", 0) == 0 ||
                            line.rfind("remove ", 0) == 0)) {
            links.back() = "request";
            open = false;
        }
    }
    return links;
}

// Alarms in custody at start (waiting for their names when the program was killed):
// the restarted program asks for their names at once, and on every link the hello
// goes first, so the host numbers what it sends, keeps it, and nothing is lost when
// the program is killed again right after its start.
TEST(Custody, ARestartWithAlarmsInCustodySaysHelloFirstAndLosesNothing)
{
    RunningSystem system(RetryingWithIds());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@areainfo off"));
    for (int n = 0; n < 10; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return e2e::Occurrences(system.DayFile("data_", ".log"), "enter PostData!") >= 10; }, 10s));
    for (int start = 0; start < 4; ++start) {
        system.program().Kill();
        // The host keeps making alarms while the program is away; they wait for it.
        ASSERT_TRUE(system.host().WriteLine(Alarm(10 + start)));
        ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
        // Killed again 0.2 s after its start, as an impatient operator or a crash loop does.
        std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(system.host().WriteLine("@areainfo on"));
    system.program().Kill();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();

    ASSERT_TRUE(RunningSystem::WaitUntil([&] { return IdsByAlarm(system.dir().file("bodies.txt")).size() == 14; },
                                         30s))
        << system.Diagnostics();
    for (const auto &[n, ids] : IdsByAlarm(system.dir().file("bodies.txt")))
        EXPECT_EQ(ids.size(), 1u) << "alarm " << n << " posted under more than one id";
    system.Diagnostics(); // reads what the host reported so far
    const std::vector<std::string> links = FirstFramePerLink(system.host().Transcript());
    EXPECT_EQ(links.size(), 6u);
    for (std::size_t i = 0; i < links.size(); ++i)
        EXPECT_EQ(links[i], "hello") << "link " << i << "\n" << system.host().Transcript();
}

// A stop or a kill at any moment right after an alarm (0 to 15 ms): every alarm
// reaches the service, and every post of one alarm carries the same id, whatever the
// host sends again after the restart.
TEST(Custody, AStopOrKillRightAfterAnAlarmNeverPostsItUnderAnotherId)
{
    RunningSystem system(RetryingWithIds());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    std::mt19937 random(7);
    constexpr int kAlarms = 16;
    for (int n = 0; n < kAlarms; ++n) {
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 16)); // the moment of the fault
        if (n % 2 == 0) {
            system.program().Kill();
        } else {
            ASSERT_TRUE(system.program().Signal(SIGTERM));
            ASSERT_TRUE(system.program().Wait(10s).has_value()) << system.Diagnostics();
        }
        ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    }
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return IdsByAlarm(system.dir().file("bodies.txt")).size() == kAlarms; }, 30s))
        << system.Diagnostics();
    for (const auto &[n, ids] : IdsByAlarm(system.dir().file("bodies.txt")))
        EXPECT_EQ(ids.size(), 1u) << "alarm " << n;
}

// A FIFO in the journal's place: the program does not wait on it; it says so, runs
// without custody (connects, forwards) and stops on SIGTERM.
TEST(Custody, AFifoInTheJournalsPlaceHoldsUpNothing)
{
    SystemOptions options;
    options.configMembers = R"(,"retry":"on")";
    RunningSystem system(options);
    std::filesystem::create_directory(system.dir().file("custody"));
    ASSERT_EQ(::mkfifo(system.dir().file("custody/journal").c_str(), 0600), 0);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine(Alarm(1)));
    ASSERT_TRUE(system.sink().WaitForLine(Body(1), 10s)) << system.Diagnostics();
    const std::string diagnostics = system.Diagnostics(); // reads what the program wrote so far
    EXPECT_TRUE(Contains(diagnostics, "custody: cannot open custody/journal: not a regular file")) << diagnostics;
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(10s);
    ASSERT_TRUE(status && status->Success()) << system.Diagnostics();
}

// Whether a thread of the process waits in the kernel to write to a full pipe.
bool WaitsInAPipeWrite(pid_t pid)
{
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    for (const auto &task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream wchan(task.path() / "wchan");
        std::string where;
        if (std::getline(wchan, where) && where.find("pipe_write") != std::string::npos)
            return true;
    }
    return false;
}

// A data-log write that never returns (the log is a FIFO nobody reads): a stop still
// ends within its bound, and the alarm in hand is named on standard error.
TEST(Custody, AStopEndsInTimeWhileADataLogWriteHangs)
{
    RunningSystem system;
    const std::string log = system.dir().file("data_" + e2e::Today() + ".log").string();
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    const int reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); // held, never read
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@areainfo off"));
    for (int n = 0; n < 20; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    // The pipe fills within a few alarms; the program's handling then waits in a write.
    ASSERT_TRUE(RunningSystem::WaitUntil([&] { return WaitsInAPipeWrite(system.program().pid()); }, 10s))
        << system.program().Transcript();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(15s);
    ::close(reader);
    ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 11s);
    for (int line = 0; line < 1000 && system.program().ReadLine(0ms); ++line) {
    } // what it wrote last (Diagnostics would wait on the FIFO)
    const std::string output = system.program().Transcript();
    EXPECT_TRUE(Contains(output, "stopping did not end within 10 s (a write or a call hangs); ending now")) << output;
    EXPECT_TRUE(Contains(output, "stopping: not forwarded: {\"message\":\"alarm\"")) << output;
}

// A host that lost its numbering keeps its id and numbers from 1 again: its hello
// names a next number below what the program saw, so what it sends is new (a new
// series, new ids), in this run and after a restart.
TEST(Custody, AHostThatLostItsNumberingIsHeardAsNew)
{
    RunningSystem system(RetryingWithIds());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const std::string bodies = system.dir().file("bodies.txt").string();
    auto arrived = [&](std::size_t count) {
        return RunningSystem::WaitUntil([&] { return IdsByAlarm(bodies).size() >= count; }, 20s);
    };
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(arrived(5)) << system.Diagnostics();

    ASSERT_TRUE(system.host().WriteLine("@forget"));
    ASSERT_TRUE(system.host().WriteLine("@drop"));
    ASSERT_TRUE(system.host().WaitForLine("client connected", 20s)) << system.Diagnostics();
    for (int n = 5; n < 10; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(arrived(10)) << system.Diagnostics();
    const std::string firstRun = system.Diagnostics();
    EXPECT_TRUE(Contains(firstRun, "numbers its messages afresh")) << firstRun;

    ASSERT_TRUE(system.program().Signal(SIGTERM));
    ASSERT_TRUE(system.program().Wait(10s).has_value());
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    for (int n = 10; n < 12; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(arrived(12)) << system.Diagnostics();

    std::set<std::string> all;
    for (const auto &[n, ids] : IdsByAlarm(bodies)) {
        EXPECT_EQ(ids.size(), 1u) << "alarm " << n;
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 12u) << "every alarm an id of its own";
    EXPECT_FALSE(Contains(system.DayFile("data_", ".log"), "already received")) << system.Diagnostics();
}

// The disk fills while the service is down: alarms in custody whose posts fail and
// cannot wait in the outbox stay in custody and are posted again while the program
// runs, once there is room and the service is back; standard error says where they
// are. Needs root (the program's own tmpfs).
TEST(Custody, AnAlarmTheOutboxCannotTakeIsPostedAgainWhileTheProgramRuns)
{
    SystemOptions options = RetryingWithIds();
    options.programTmpfs = "16m";
    RunningSystem system(options);
    if (!system.programTmpfsProblem().empty())
        GTEST_SKIP() << "needs a tmpfs of its own (root): " << system.programTmpfsProblem();
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    if (!system.programTmpfsProblem().empty())
        GTEST_SKIP() << "needs a tmpfs of its own (root): " << system.programTmpfsProblem();
    e2e::FullDisk disk(system.programDir().string(), e2e::FullDisk::Mount::kAlreadyTmpfs);
    system.StopSink();
    std::string error;
    ASSERT_TRUE(disk.Fill(system.program().pid(), error)) << error;
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &line) {
            return Contains(line, "cannot keep a failed post") && Contains(line, "it stays in custody and is posted again in");
        },
        20s))
        << system.Diagnostics();
    ASSERT_TRUE(disk.Free(system.program().pid(), error)) << error;
    ASSERT_TRUE(system.RestartSink(kSinkWithIds)) << system.Diagnostics();
    ASSERT_TRUE(RunningSystem::WaitUntil([&] { return IdsByAlarm(system.dir().file("bodies.txt")).size() == 5; }, 60s))
        << system.Diagnostics();
    EXPECT_FALSE(Contains(system.Diagnostics(), "only in the forward record"));
}

// The disk is full from the start, so the journal cannot be written, and the service
// is down: the alarms are still posted, and their host is not told they arrived; a
// kill, room again, the service back, a restart: every one of them arrives. Needs
// root (the program's own tmpfs).
TEST(Custody, NothingTheDiskCouldNotTakeIsAcknowledged)
{
    SystemOptions options = RetryingWithIds();
    options.programTmpfs = "16m";
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    if (!system.programTmpfsProblem().empty())
        GTEST_SKIP() << "needs a tmpfs of its own (root): " << system.programTmpfsProblem();
    e2e::FullDisk disk(system.programDir().string(), e2e::FullDisk::Mount::kAlreadyTmpfs);
    system.StopSink();
    system.program().Kill();
    std::string error;
    ASSERT_TRUE(disk.Fill(0, error)) << error;
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    constexpr int kAlarms = 20;
    for (int n = 0; n < kAlarms; ++n)
        ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &line) { return Contains(line, "cannot keep a failed post"); }, 20s))
        << system.Diagnostics();
    const std::string fullRun = system.Diagnostics();
    EXPECT_TRUE(Contains(fullRun, "custody: cannot write custody/journal.new: No space left on device")) << fullRun;
    system.program().Kill();
    ASSERT_TRUE(disk.Free(0, error)) << error;
    ASSERT_TRUE(system.RestartSink(kSinkWithIds)) << system.Diagnostics();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return IdsByAlarm(system.dir().file("bodies.txt")).size() == kAlarms; }, 30s))
        << system.Diagnostics();
}

} // namespace
