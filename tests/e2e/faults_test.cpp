// The whole system on loopback under faults: a full file system, a working directory
// it may not write, a host killed in the middle of a flood, a host that vanishes
// without a word, broken frames, an HTTP service that fails in several ways, and
// messages of the largest size. The program
// must not crash or hang, must never leave a cut or glued line in a log, and must keep
// every message's lines that could be written.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e/system.h"

namespace {

using e2e::FullDisk;
using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool Contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

// The link-lost line of the data log for a reason.
std::string LostLine(const std::string &reason)
{
    return Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"lost\\\",\\\"reason\\\":\\\"" + reason + "\\\"}");
}

const std::string kRestoredLine = Line("{\\\"message\\\":\\\"linkstate\\\",\\\"state\\\":\\\"restored\\\"}");
const std::string kEndLine = Line("报送报警数据end!");

// A whole log line: a JSON string of the log-line rule, or an integer.
bool IsWholeLogLine(const std::string &line)
{
    static const std::regex text(R"("([^"\\\x00-\x1F]|\\["\\bfnrt]|\\u[0-9A-F]{4})*")");
    static const std::regex integer(R"(-?(0|[1-9][0-9]*))");
    if (line.size() > 4096) {
        // Too long for the regex: the same rule for a text, read once from end to end.
        if (line.front() != '"' || line.back() != '"')
            return false;
        const std::size_t end = line.size() - 1;
        for (std::size_t i = 1; i < end; ++i) {
            const auto c = static_cast<unsigned char>(line[i]);
            if (c == '"' || c < 0x20)
                return false;
            if (c != '\\')
                continue;
            if (++i >= end)
                return false;
            if (line[i] == 'u') {
                for (int k = 0; k < 4; ++k) {
                    if (++i >= end || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
                        std::islower(static_cast<unsigned char>(line[i])))
                        return false;
                }
            } else if (std::string_view("\"\\bfnrt").find(line[i]) == std::string_view::npos) {
                return false;
            }
        }
        return true;
    }
    return std::regex_match(line, text) || std::regex_match(line, integer);
}

// Checks that every line of a log file is whole and ends in CR LF; returns the count.
size_t ExpectOnlyWholeLines(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    size_t count = 0;
    std::string line;
    while (std::getline(in, line)) {
        ++count;
        EXPECT_FALSE(in.eof()) << "the file ends in a cut line: " << line.substr(0, 200);
        EXPECT_TRUE(!line.empty() && line.back() == '\r') << "line " << count << " lacks its CR";
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        EXPECT_TRUE(IsWholeLogLine(line)) << "cut or glued line " << count << ": " << line.substr(0, 200);
    }
    return count;
}

size_t Count(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++n;
    return n;
}

// Ends the program with SIGTERM and expects a clean exit.
void Terminate(RunningSystem &system, std::chrono::milliseconds within = 10s)
{
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(within);
    ASSERT_TRUE(status.has_value()) << "still running after SIGTERM" << system.Diagnostics();
    EXPECT_TRUE(status->Success()) << "exit code " << status->code << " signal " << status->signal
                                   << system.Diagnostics();
}

// The enriched alarm of "@alarm 2 6" as the sink records it.
const std::string kPosted2_6 =
    u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})";
const std::string kPosted3_9 =
    u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"机房","guardcode":"玻璃\"破碎\"探测器"})";

// Sends an alarm and waits for its post: every message the host sent before it has
// then been handled, since the program handles them one at a time in order.
::testing::AssertionResult AlarmGoesThrough(RunningSystem &system, const std::string &command,
                                            const std::string &posted)
{
    if (!system.host().WriteLine(command))
        return ::testing::AssertionFailure() << "host gone";
    if (!system.sink().WaitForLine(posted, 30s))
        return ::testing::AssertionFailure() << "no post of " << command << system.Diagnostics();
    return ::testing::AssertionSuccess();
}

// Standard-error reports of the program (merged into its output) about one kind of file,
// all of them once the program has ended.
std::vector<std::string> Reports(RunningSystem &system, const std::string &fileName)
{
    for (int line = 0; line < 1000000 && system.program().ReadLine(0ms); ++line) {
    }
    std::vector<std::string> reports;
    std::string transcript = system.program().Transcript();
    for (size_t start = 0; start < transcript.size();) {
        const size_t end = transcript.find('\n', start);
        const std::string line = transcript.substr(start, end - start);
        if (Contains(line, "cannot write " + fileName + " ") || Contains(line, ": " + fileName + " is written again"))
            reports.push_back(line);
        start = end == std::string::npos ? transcript.size() : end + 1;
    }
    return reports;
}

long VmHwmKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

// A network of this test's own, where a host can vanish the way a powered-off one or
// one behind a pulled cable does: its frames and the frames to it are dropped, with
// no reset and no close. The calling thread enters a new network namespace, so the
// children it starts afterwards live there too; the object's end puts the thread
// back. Frames are dropped where they arrive (redirected at the loopback device's
// ingress to a device that is down), not where they leave: a frame its sender's own
// queue refuses is local congestion to TCP, and keep-alive then retries forever.
// Needs root (a namespace, traffic control) and ip and tc (iproute2) with the
// kernel's veth, ingress, u32 and mirred; Problem() says what is missing.
class VanishingNetwork {
public:
    VanishingNetwork()
    {
        m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (m_home < 0 || ::unshare(CLONE_NEWNET) != 0) {
            m_problem = std::string("needs a network namespace of its own (root): ") + std::strerror(errno);
            return;
        }
        m_entered = true;
        const std::vector<std::vector<std::string>> setup = {
            {"ip", "link", "set", "lo", "up"},
            {"ip", "link", "add", "movra-void", "type", "veth", "peer", "name", "movra-void-peer"},
            {"tc", "qdisc", "add", "dev", "lo", "ingress"},
        };
        for (const auto &command : setup)
            if (!Run(command)) {
                m_problem = "cannot drop frames here: " + m_output;
                return;
            }
    }
    ~VanishingNetwork()
    {
        if (m_entered)
            ::setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
    }
    VanishingNetwork(const VanishingNetwork &) = delete;
    VanishingNetwork &operator=(const VanishingNetwork &) = delete;

    // Empty when frames can be dropped.
    const std::string &Problem() const { return m_problem; }
    // From now on frames to `port` are dropped (the client's requests and its
    // acknowledgements); the host's frames still arrive.
    bool DropTo(int port) { return DropWhere({"match", "ip", "dport", std::to_string(port), "0xffff"}); }
    // From now on every frame is dropped.
    bool DropAll() { return DropWhere({"match", "u32", "0", "0"}); }

private:
    bool DropWhere(const std::vector<std::string> &match)
    {
        std::vector<std::string> command{"tc",    "filter",   "add", "dev",  "lo", "parent",
                                         "ffff:", "protocol", "ip",  "prio", "1",  "u32"};
        command.insert(command.end(), match.begin(), match.end());
        command.insert(command.end(), {"action", "mirred", "egress", "redirect", "dev", "movra-void"});
        return Run(command);
    }
    // Runs an iproute2 tool (command[0]) with the rest as its arguments.
    bool Run(const std::vector<std::string> &command)
    {
        std::string program;
        for (const std::string dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
            if (program.empty() && ::access((dir + command[0]).c_str(), X_OK) == 0)
                program = dir + command[0];
        if (program.empty()) {
            m_output = "needs " + command[0] + " (iproute2)";
            return false;
        }
        movratest::ChildProcess tool;
        if (!tool.Start(program, {command.begin() + 1, command.end()}, {{}, {}, true, true})) {
            m_output = tool.error();
            return false;
        }
        const auto status = tool.Wait(10s);
        while (tool.ReadLine(0ms)) {
        }
        m_output = tool.Transcript();
        return status && status->Success();
    }

    int m_home = -1;
    bool m_entered = false;
    std::string m_output; // of the last tool run
    std::string m_problem;
};

// A host that vanishes without a word is reported lost within 30 s, both when the link
// was idle and when the area request the program sent for an alarm was still waiting
// for the host's acknowledgement (keep-alive alone waits then, and the system's
// retransmissions ended the link only after about 15 minutes).
TEST(Faults, AVanishedHostIsReportedLostWithin30Seconds)
{
    constexpr auto kBound = 30s;
    const std::string kAlarm3_9 = Line("{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                                       "\\\"partcode\\\":3,\\\"guardcode\\\":9}");
    struct Case {
        const char *name;
        bool requestInFlight;
    };
    const Case cases[] = {{"idle", false}, {"area request in flight", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VanishingNetwork network;
        if (!network.Problem().empty())
            GTEST_SKIP() << network.Problem();
        RunningSystem system;
        ASSERT_TRUE(system.Start()) << system.Diagnostics();
        ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));
        if (c.requestInFlight) {
            // The alarm arrives; the area request the program sends for it never does.
            ASSERT_TRUE(network.DropTo(system.hostPort()));
            ASSERT_TRUE(system.host().WriteLine("@alarm 3 9"));
            ASSERT_TRUE(
                RunningSystem::WaitUntil([&] { return Contains(system.DayFile("data_", ".log"), kAlarm3_9); }, 10s))
                << system.Diagnostics();
        }
        const auto vanished = std::chrono::steady_clock::now();
        ASSERT_TRUE(network.DropAll());
        const auto lost = system.program().WaitForLine(
            [](const std::string &l) { return Contains(l, u8" 的连接断开（") && Contains(l, u8"），正在重连"); }, kBound);
        const auto after =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - vanished);
        RecordProperty(std::string("lost_after_ms_") + (c.requestInFlight ? "request_in_flight" : "idle"),
                       static_cast<int>(after.count()));
        ASSERT_TRUE(lost.has_value()) << "not reported lost within 30 s" << system.Diagnostics();
        // The host's pings stop with it: the heartbeat usually finds it before TCP does.
        // The data log's block may follow the journal line a moment later (another
        // block, such as a repeated area request, can be being written).
        EXPECT_TRUE(RunningSystem::WaitUntil(
            [&] {
                const std::string data = system.DayFile("data_", ".log");
                return Contains(data, LostLine("Connection timed out")) ||
                       Contains(data, LostLine("no heartbeat from the host for 15 s"));
            },
            10s))
            << system.Diagnostics();
        while (system.host().ReadLine(0ms)) {
        }
        EXPECT_EQ(Count(system.host().Transcript(), "areainfo connect=1"), 1u)
            << "only the first alarm's request reached the host" << system.host().Transcript();
    }
}

// Short lines are written in batches; a line longer than a batch is written on its
// own, and one cut off by the full disk is taken back, which gives the next short
// lines room again. Either way the full disk is one episode: one report when it
// starts and one when the disk has room again.
TEST(Faults, FullFileSystemLosesWholeLinesOnlyAndSaysSoOncePerEpisode)
{
    struct Case {
        const char *name;
        std::string command, done; // to the host; the host's line once it sent all
        long lostMoreThan;         // at least one line per message
    };
    const Case cases[] = {
        {"short lines", "@flood 3000", "", 3000L},
        {"lines longer than a batch", "@big 13 200000", "big sent 13", 12L},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RunningSystem system;
        FullDisk disk(system.dir().path().string());
        RecordProperty("full_disk", disk.tmpfs() ? "tmpfs" : "file-size limit");
        ASSERT_TRUE(system.Start()) << system.Diagnostics();
        ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));

        std::string error;
        ASSERT_TRUE(disk.Fill(system.program().pid(), error)) << error;
        ASSERT_TRUE(system.host().WriteLine(c.command));
        if (!c.done.empty()) {
            ASSERT_TRUE(system.host().WaitForLine(c.done, 60s)) << system.Diagnostics();
        }
        ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 3 9", kPosted3_9));
        const std::string dataName = "data_" + e2e::Today() + ".log";
        ASSERT_TRUE(system.program().WaitForLine(
            [&](const std::string &l) { return Contains(l, "cannot write " + dataName); }, 10s))
            << system.Diagnostics();

        ASSERT_TRUE(disk.Free(system.program().pid(), error)) << error;
        ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));
        ASSERT_TRUE(system.program().WaitForLine(
            [&](const std::string &l) { return Contains(l, dataName + " is written again; "); }, 10s))
            << system.Diagnostics();
        Terminate(system);

        const std::string path = system.dir().file(dataName).string();
        EXPECT_GT(ExpectOnlyWholeLines(path), 20u);
        const std::vector<std::string> reports = Reports(system, dataName);
        ASSERT_EQ(reports.size(), 2u) << system.program().Transcript();
        EXPECT_TRUE(Contains(reports[0], disk.tmpfs() ? "No space left on device" : "File too large")) << reports[0];
        const std::smatch lost = [&] {
            std::smatch m;
            std::regex_search(reports[1], m, std::regex(R"(is written again; (\d+) lines were lost$)"));
            return m;
        }();
        ASSERT_FALSE(lost.empty()) << reports[1];
        EXPECT_GT(std::stol(lost[1].str()), c.lostMoreThan) << "at least one line per message";

        // The alarm after the space came back is logged whole, to its last line.
        const std::string data = system.DayFile("data_", ".log");
        const size_t lastAlarm = data.rfind(Line("********** enter CallBack DealJSONData! ") +
                                            Line("{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":1,\\\"eventflag\\\":0,"
                                                 "\\\"partcode\\\":2,\\\"guardcode\\\":6}"));
        ASSERT_NE(lastAlarm, std::string::npos);
        EXPECT_TRUE(Contains(data.substr(lastAlarm), kEndLine));
    }
}

TEST(Faults, UnwritableWorkingDirectoryIsReportedOnceAndLoggingResumes)
{
    SystemOptions options;
    // Root writes anywhere; without that capability it is refused like anyone else.
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "running as root without setpriv to drop CAP_DAC_OVERRIDE";
        options.programRunner = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
    }
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const std::string dir = system.dir().path().string();
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Contains(system.DayFile("start_", ".log"), Line("************* program end!")); }, 10s));
    ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
        ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 10s)) << system.Diagnostics();
    }
    const std::string dataName = "data_" + e2e::Today() + ".log";
    const std::string cannotOpen = "error：can not find or create the file which named \"" + dataName + "\".";
    // Each alarm and each reply: the standard-output line as ever.
    int seen = 0;
    ASSERT_TRUE(system.program().WaitForLine([&](const std::string &l) { return l == cannotOpen && ++seen == 8; }, 10s))
        << system.Diagnostics();
    // Every alarm is posted all the same, its answer dropped.
    int posted = 0;
    ASSERT_TRUE(system.sink().WaitForLine([&](const std::string &l) { return l == kPosted2_6 && ++posted == 4; }, 15s))
        << system.Diagnostics();

    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 3 9", kPosted3_9));
    ASSERT_TRUE(RunningSystem::WaitUntil([&] { return Contains(system.DayFile("data_", ".log"), kEndLine); }, 15s))
        << system.Diagnostics();
    const std::string responseName = "respone_" + e2e::Today() + ".txt";
    for (const std::string &name : {dataName, responseName})
        ASSERT_TRUE(system.program().WaitForLine(
            [&](const std::string &l) { return Contains(l, name + " is written again; "); }, 10s))
            << system.Diagnostics();
    Terminate(system);

    const std::vector<std::string> reports = Reports(system, dataName);
    ASSERT_EQ(reports.size(), 2u) << system.program().Transcript();
    EXPECT_TRUE(Contains(reports[0], "cannot write " + dataName + " in " + dir + ": Permission denied")) << reports[0];
    EXPECT_TRUE(std::regex_search(reports[1], std::regex(R"(is written again; [1-9][0-9]+ lines were lost$)")))
        << reports[1];
    EXPECT_EQ(Count(system.program().Transcript(), cannotOpen), 8u);
    ExpectOnlyWholeLines(system.dir().file(dataName).string());

    const std::vector<std::string> responseReports = Reports(system, responseName);
    ASSERT_EQ(responseReports.size(), 2u) << system.program().Transcript();
    EXPECT_TRUE(
        Contains(responseReports[0], "cannot write " + responseName + " in " + dir +
                                         ": Permission denied; its answers are lost until it can be written again"))
        << responseReports[0];
    EXPECT_TRUE(Contains(responseReports[1], responseName + " is written again; 4 answers were lost"))
        << responseReports[1];
    EXPECT_EQ(system.DayFile("respone_", ".txt"), "ok");
}

TEST(Faults, HostKilledMidFloodAndRestartedLosesNoDeliveredMessage)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@flood 20000"));
    ASSERT_TRUE(
        RunningSystem::WaitUntil([&] { return Contains(system.DayFile("data_", ".log"), "\\\"seq\\\":300}"); }, 20s))
        << system.Diagnostics();
    ASSERT_TRUE(system.RestartHost()) << system.Diagnostics();
    ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));
    Terminate(system);

    const std::string data = system.DayFile("data_", ".log");
    // The flood's messages arrived in order with no gap up to where the host died.
    const std::regex record(
        "\"\\{\\\\\"message\\\\\":\\\\\"status\\\\\",\\\\\"connect\\\\\":1,\\\\\"seq\\\\\":(\\d+)\\}\"\r\n");
    long expected = 0;
    for (auto it = std::sregex_iterator(data.begin(), data.end(), record); it != std::sregex_iterator(); ++it)
        ASSERT_EQ(std::stol((*it)[1].str()), expected++) << "message missing or out of order";
    EXPECT_GT(expected, 300);
    const std::regex lost(
        R"(\\"state\\":\\"lost\\",\\"reason\\":\\"(closed by the host|Connection reset by peer)\\"})");
    EXPECT_TRUE(std::regex_search(data, lost)) << data.substr(data.size() > 2000 ? data.size() - 2000 : 0);
    EXPECT_TRUE(Contains(data, kRestoredLine));
    ExpectOnlyWholeLines(system.dir().file("data_" + e2e::Today() + ".log").string());
}

TEST(Faults, BrokenFramesDropTheLinkWithTheirReasonAndAlarmsGoOn)
{
    struct Case {
        const char *name;
        std::vector<std::string> commands; // to the host
        std::string reason;
    };
    const Case cases[] = {
        {"length 2^32-1", {R"(@wire "MV\u0001\u0001\u00ff\u00ff\u00ff\u00ff")"}, "broken stream: frame too long"},
        {"length above 2^31", {R"(@wire "MV\u0001\u0001\u0080\u0001\u0001\u0001")"}, "broken stream: frame too long"},
        {"another version", {R"(@wire "MV\u0002\u0001")"}, "broken stream: unsupported version"},
        {"not the protocol", {R"(@wire "GET / HTTP/1.0\r\n\r\n")"}, "broken stream: bad magic"},
        // Sent once: a host that kept it would break every later link with it too.
        {"NUL in a numbered message", {R"(@raw "{\"a\":\"\u0000\"}")"}, "broken stream: NUL byte in message"},
        {"NUL in a plain message",
         {R"(@wire "MV\u0001\u0001\u0000\u0000\u0000\u0001\u0000")"},
         "broken stream: NUL byte in message"},
        // The link closes in the middle of a 16 MiB frame.
        {"cut off by the host", {"@big 1 16777216", "@drop"}, "closed by the host"},
    };
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(system.host().WriteLine(R"({"message":"status","before":1})"));
        std::string commands;
        for (const std::string &command : c.commands)
            commands += command + "\n";
        ASSERT_TRUE(system.host().WriteStdin(commands)); // at once: @drop catches @big half sent
        ASSERT_TRUE(system.host().WaitForLine("client disconnected", 10s)) << system.Diagnostics();
        ASSERT_TRUE(system.host().WaitForLine("client connected", 10s)) << system.Diagnostics();
        ASSERT_TRUE(RunningSystem::WaitUntil(
            [&] { return Contains(system.DayFile("data_", ".log"), LostLine(c.reason)); }, 10s))
            << system.Diagnostics();
    }
    ASSERT_TRUE(system.host().WriteLine("@raw \"\"")); // an empty message is a message
    ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));
    Terminate(system);

    const std::string data = system.DayFile("data_", ".log");
    EXPECT_EQ(Count(data, kRestoredLine), std::size(cases));
    EXPECT_TRUE(Contains(data, Line("********** enter CallBack DealJSONData! ") + Line("")));
    EXPECT_FALSE(Contains(data, "alarm\\\",\\\"reason")) << "a reason never names an alarm";
    ExpectOnlyWholeLines(system.dir().file("data_" + e2e::Today() + ".log").string());
}

TEST(Faults, HttpServiceTroubleIsLoggedAndTheChainGoesOn)
{
    struct Case {
        const char *name;
        std::vector<std::string> sinkArgs;
        std::string failure; // libcurl's text in the data log; empty: success
        std::string response;
    };
    const Case cases[] = {
        {"500 with a page", {"--status", "500", "--body", "server error page"}, "", "server error page"},
        {"closing mid-answer",
         {"--body", "0123456789abcdef", "--cut-after", "5"},
         "Transferred a partial file",
         "01234"},
        {"slower than three seconds", {"--delay-ms", "3500"}, "Timeout was reached", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SystemOptions options;
        options.sinkArgs = c.sinkArgs;
        RunningSystem system(options);
        ASSERT_TRUE(system.Start()) << system.Diagnostics();
        for (const char *alarm : {"@alarm 2 6", "@alarm 3 9"})
            ASSERT_TRUE(AlarmGoesThrough(system, alarm, alarm == std::string("@alarm 2 6") ? kPosted2_6 : kPosted3_9));
        const std::string tail = c.failure.empty() ? Line("红外探测器") : Line(c.failure);
        ASSERT_TRUE(
            RunningSystem::WaitUntil([&] { return Count(system.DayFile("data_", ".log"), kEndLine) == 2; }, 15s))
            << system.Diagnostics();
        Terminate(system);
        const std::string data = system.DayFile("data_", ".log");
        EXPECT_EQ(Count(data, Line("curl_easy_perform() failed: ")), c.failure.empty() ? 0u : 2u) << data;
        if (!c.failure.empty()) {
            EXPECT_EQ(Count(data, Line("curl_easy_perform() failed: ") + Line(c.failure) + kEndLine), 2u) << data;
        }
        EXPECT_EQ(system.DayFile("respone_", ".txt"), c.response);
    }
}

TEST(Faults, MessagesOfTheLargestSizeStayWithinTheMemoryBound)
{
    constexpr int kMessages = 18; // the 17th passes the list's byte budget, the 18th empties it
    constexpr long kSize = 16L * 1024 * 1024;
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@big " + std::to_string(kMessages) + " " + std::to_string(kSize)));
    ASSERT_TRUE(system.host().WaitForLine("big sent " + std::to_string(kMessages), 120s)) << system.Diagnostics();
    ASSERT_TRUE(AlarmGoesThrough(system, "@alarm 2 6", kPosted2_6));
    const long peakKiB = VmHwmKiB(system.program().pid());
    RecordProperty("peak_rss_kib", static_cast<int>(peakKiB));
    Terminate(system, 30s);

    // Without the bound the list and the shown list each held every message whole
    // (about 34 MB a message): 18 messages took over 600 MB.
    if (!kSanitized) {
        EXPECT_LT(peakKiB, 500L * 1024) << "peak RSS in KiB";
    }
    const std::string path = system.dir().file("data_" + e2e::Today() + ".log").string();
    std::ifstream in(path, std::ios::binary);
    long seq = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.size() < kSize)
            continue;
        const std::string head =
            "\"{\\\"message\\\":\\\"status\\\",\\\"connect\\\":1,\\\"seq\\\":" + std::to_string(seq) + ",";
        EXPECT_EQ(line.compare(0, head.size(), head), 0) << "message " << seq;
        // Twelve escaped quotes, the quotes around the line and its CR.
        EXPECT_EQ(line.size(), static_cast<size_t>(kSize) + 12 + 2 + 1) << "message " << seq;
        ++seq;
    }
    EXPECT_EQ(seq, kMessages);
}

} // namespace
