// The headless program as a service sees it: journal lines on standard error and
// systemd's notifications, with the real library, host simulator and HTTP sink.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <fstream>
#include <regex>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <httplib.h>
#include <json/json.h>

#include "e2e/system.h"

namespace {

using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// Every line the program wrote after it ended (standard error is read with its output).
std::vector<std::string> LinesAfterExit(RunningSystem &system)
{
    EXPECT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(10s);
    EXPECT_TRUE(status && status->Success()) << system.Diagnostics();
    while (system.program().ReadLine(1s)) {
    }
    std::vector<std::string> lines;
    std::string transcript = system.program().Transcript();
    size_t from = 0;
    while (from < transcript.size()) {
        const size_t end = transcript.find('\n', from);
        lines.push_back(transcript.substr(from, end == std::string::npos ? std::string::npos : end - from));
        if (end == std::string::npos)
            break;
        from = end + 1;
    }
    return lines;
}

// A datagram socket standing in for systemd's notification socket, in a temporary
// directory of its own.
class NotifySocket {
public:
    NotifySocket() : m_path(m_dir.file("notify").string())
    {
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        m_bound = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    bool Bound() const { return m_bound; }
    const std::string &Path() const { return m_path; }
    // The program's environment entry that names the socket.
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }

    // Reads datagrams until one holds a line that matches; returns that line.
    std::optional<std::string> WaitFor(const std::function<bool(const std::string &)> &match,
                                       std::chrono::milliseconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (const std::string &line : m_lines)
                if (match(line))
                    return line;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return std::nullopt;
            pollfd ready{m_fd, POLLIN, 0};
            if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                continue;
            const std::string datagram(buffer, static_cast<size_t>(n));
            size_t from = 0;
            while (from <= datagram.size()) {
                const size_t end = datagram.find('\n', from);
                m_lines.push_back(datagram.substr(from, end == std::string::npos ? std::string::npos : end - from));
                if (end == std::string::npos)
                    break;
                from = end + 1;
            }
        }
    }
    std::optional<std::string> WaitFor(const std::string &prefix, std::chrono::milliseconds timeout)
    {
        return WaitFor([&prefix](const std::string &line) { return StartsWith(line, prefix); }, timeout);
    }
    // Forgets what was received, so the next wait sees only what comes after.
    void Forget() { m_lines.clear(); }

private:
    movratest::TempDir m_dir{false};
    std::string m_path;
    int m_fd = -1;
    bool m_bound = false;
    std::vector<std::string> m_lines;
};

TEST(Service, JournalHasALinePerEventThatMattersAndNoneForOrdinaryMessages)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    auto &program = system.program();
    ASSERT_TRUE(program.WaitForLine([](const std::string &l) { return StartsWith(l, u8"已连接报警主机 127.0.0.1:"); },
                                    10s))
        << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@flood 200"));
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    ASSERT_TRUE(program.WaitForLine(u8"报警已转发：HTTP 200（区域 仓库，防区 红外探测器）", 10s)) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@drop"));
    ASSERT_TRUE(program.WaitForLine([](const std::string &l) { return StartsWith(l, u8"与报警主机 127.0.0.1:"); }, 10s))
        << system.Diagnostics();
    ASSERT_TRUE(program.WaitForLine([](const std::string &l) { return l.find(u8" 的连接已恢复") != std::string::npos; },
                                    20s))
        << system.Diagnostics();

    const std::vector<std::string> lines = LinesAfterExit(system);
    // The start line, then one line per event and nothing else: no line per
    // message, no warning from Qt about a missing runtime directory.
    ASSERT_EQ(lines.size(), 5u) << system.Diagnostics();
    EXPECT_NE(lines[0].find("running without a window"), std::string::npos) << lines[0];
    EXPECT_TRUE(StartsWith(lines[1], u8"已连接报警主机 127.0.0.1:")) << lines[1];
    EXPECT_EQ(lines[2], u8"报警已转发：HTTP 200（区域 仓库，防区 红外探测器）");
    EXPECT_TRUE(StartsWith(lines[3], u8"与报警主机 127.0.0.1:")) << lines[3];
    EXPECT_NE(lines[3].find(u8" 的连接断开（closed by the host），正在重连"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find(u8" 的连接已恢复"), std::string::npos) << lines[4];
}

// A host that takes the link and closes it at once, again and again: the journal says
// the first drop and restore as ever, then once that the link is unsteady, and nothing
// per attempt until the link has held for 30 s, which it says once more; systemctl
// status shows the unsteady link meanwhile. The library waits longer and longer between
// attempts, and starts over at its shortest wait once the link held.
TEST(Service, AFlappingLinkIsSaidOnceAndAgainOnceItHolds)
{
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound()) << notify.Path();
    SystemOptions options;
    options.programEnv = {notify.Env()};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    auto &host = system.host();
    const std::string link = u8"与报警主机 127.0.0.1:" + std::to_string(system.hostPort()) + u8" 的连接";

    // How often the data log has the library's message of this link state.
    const auto told = [&system](const char *state) {
        const std::string data = system.DayFile("data_", ".log");
        const std::string member = std::string("\\\"state\\\":\\\"") + state + "\\\"";
        std::size_t count = 0;
        for (std::size_t at = data.find(member); at != std::string::npos; at = data.find(member, at + 1))
            ++count;
        return count;
    };
    constexpr int kDrops = 5; // 0.2 + 0.4 + 0.8 + 1.6 + 3.2 s of waits: all well within 30 s
    for (int drop = 0; drop < kDrops; ++drop) {
        ASSERT_TRUE(host.WriteLine("@drop"));
        ASSERT_TRUE(host.WaitForLine("client disconnected", 10s)) << system.Diagnostics();
        ASSERT_TRUE(host.WaitForLine("client connected", 10s)) << system.Diagnostics();
        // A link dropped before the host's hello reached the library was never up, and
        // the library says nothing of it: the next drop waits until this link is up.
        const auto up = static_cast<std::size_t>(drop + 1);
        ASSERT_TRUE(RunningSystem::WaitUntil([&] { return told("restored") == up; }, 10s)) << system.Diagnostics();
    }
    const std::string upNow = u8"STATUS=主机：已连接 127.0.0.1:" + std::to_string(system.hostPort());
    EXPECT_TRUE(notify.WaitFor(upNow + u8"（不稳定，连上即断）  |  ", 10s)) << system.Diagnostics();
    notify.Forget();
    ASSERT_TRUE(system.program().WaitForLine(link + u8"已恢复稳定", 45s)) << system.Diagnostics();
    EXPECT_TRUE(notify.WaitFor(upNow + u8"  |  ", 10s)) << system.Diagnostics();

    // Held for 30 s: the next drop is an ordinary one, retried after 200 ms, not 5 s.
    ASSERT_TRUE(host.WriteLine("@drop"));
    ASSERT_TRUE(host.WaitForLine("client disconnected", 10s)) << system.Diagnostics();
    EXPECT_TRUE(host.WaitForLine("client connected", 2500ms)) << system.Diagnostics();
    ASSERT_TRUE(system.program().WaitForLine(link + u8"已恢复", 10s)) << system.Diagnostics();

    const std::vector<std::string> lines = LinesAfterExit(system);
    ASSERT_EQ(lines.size(), 8u) << system.Diagnostics();
    EXPECT_NE(lines[0].find("running without a window"), std::string::npos) << lines[0];
    const std::vector<std::string> events(lines.begin() + 1, lines.end());
    EXPECT_EQ(events, (std::vector<std::string>{
                          u8"已连接报警主机 127.0.0.1:" + std::to_string(system.hostPort()),
                          link + u8"断开（closed by the host），正在重连",
                          link + u8"已恢复",
                          link + u8"不稳定：连上即断，正在重连",
                          link + u8"已恢复稳定",
                          link + u8"断开（closed by the host），正在重连",
                          link + u8"已恢复",
                      }));
    // The data log still has every drop and every restore the library told of.
    for (const char *state : {"lost", "restored"})
        EXPECT_EQ(told(state), static_cast<std::size_t>(kDrops + 1)) << state;
}

TEST(Service, JournalTellsAFailedPostWithItsReason)
{
    SystemOptions options;
    options.sinkDown = true;
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    EXPECT_TRUE(system.program().WaitForLine(u8"报警转发失败：Couldn't connect to server（区域 仓库，防区 红外探测器）", 15s))
        << system.Diagnostics();
}

// journalctl's entries in a journal directory, each as its fields; `filters` as on
// journalctl's command line (MOVRA_HOST=..., -p warning).
std::vector<std::map<std::string, std::string>> JournalEntries(const std::string &dir, const std::string &filters)
{
    std::vector<std::map<std::string, std::string>> entries;
    const std::string command = "journalctl --no-pager -o json -D '" + dir + "' " + filters + " 2>/dev/null";
    FILE *output = ::popen(command.c_str(), "r");
    if (!output)
        return entries;
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;)
        text.append(buffer, n);
    ::pclose(output);
    std::istringstream lines(text);
    Json::CharReaderBuilder builder;
    for (std::string line; std::getline(lines, line);) {
        Json::Value entry;
        std::istringstream in(line);
        if (!Json::parseFromStream(builder, in, &entry, nullptr) || !entry.isObject())
            continue;
        std::map<std::string, std::string> fields;
        for (const std::string &name : entry.getMemberNames()) {
            if (entry[name].isString())
                fields[name] = entry[name].asString();
        }
        entries.push_back(std::move(fields));
    }
    return entries;
}

std::vector<std::string> Messages(const std::vector<std::map<std::string, std::string>> &entries,
                                  const std::string &identifier)
{
    std::vector<std::string> messages;
    for (const auto &entry : entries) {
        const auto id = entry.find("SYSLOG_IDENTIFIER");
        const auto message = entry.find("MESSAGE");
        if (id != entry.end() && id->second == identifier && message != entry.end())
            messages.push_back(message->second);
    }
    return messages;
}

// Under systemd each journal line is an entry with its priority and the fields that
// select one host's events and one alarm. The program runs as a unit's program does,
// its standard error on a journal stream, against a systemd-journald of its own in a
// private mount namespace; journalctl reads what it kept.
TEST(Service, JournalEntriesCarryPrioritiesAndFields)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: the journal of its own runs in a private mount namespace";
    if (::access("/lib/systemd/systemd-journald", X_OK) != 0 || std::system("journalctl --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs systemd-journald and journalctl (Debian package systemd)";
    if (std::system("unshare -m true 2>/dev/null") != 0)
        GTEST_SKIP() << "needs a mount namespace (unshare -m), which this machine does not allow";
    movratest::TempDir journal(false);
    const char *source = std::getenv("MOVRA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    SystemOptions options;
    options.configMembers = R"(,"retry":"yes")"; // a configuration mistake: an error
    options.programRunner = {"/usr/bin/unshare", "-m", "sh", std::string(source) + "/tests/e2e/injournal.sh",
                             journal.path().string()};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const std::string host = "127.0.0.1:" + std::to_string(system.hostPort());
    const std::string dir = journal.path().string();
    const auto told = [&](const std::string &part) {
        return RunningSystem::WaitUntil(
            [&] {
                for (const std::string &message : Messages(JournalEntries(dir, ""), "movra-service"))
                    if (message.find(part) != std::string::npos)
                        return true;
                return false;
            },
            15s);
    };
    const std::string forwarded = u8"报警已转发：HTTP 200（区域 仓库，防区 红外探测器）";
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    ASSERT_TRUE(told(forwarded)) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@drop"));
    ASSERT_TRUE(told(u8" 的连接已恢复")) << system.Diagnostics();
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(20s);
    ASSERT_TRUE(status && status->Success()) << system.Diagnostics();

    const std::string link = u8"与报警主机 " + host + u8" 的连接";
    const std::string lost = link + u8"断开（closed by the host），正在重连";
    const std::string retry = "config.json: \"retry\" is \"yes\"; only \"on\" turns retries of failed posts on";
    std::map<std::string, std::map<std::string, std::string>> byMessage;
    for (const auto &entry : JournalEntries(dir, "SYSLOG_IDENTIFIER=movra-service"))
        byMessage[entry.count("MESSAGE") ? entry.at("MESSAGE") : std::string()] = entry;
    struct Expected {
        std::string message, priority, httpStatus, host;
    };
    // The configuration is read before the host is known: that line names none.
    for (const Expected &e : {Expected{u8"已连接报警主机 " + host, "6", "", host}, Expected{forwarded, "6", "200", host},
                              Expected{lost, "4", "", host}, Expected{link + u8"已恢复", "6", "", host},
                              Expected{retry, "3", "", ""}}) {
        SCOPED_TRACE(e.message);
        ASSERT_EQ(byMessage.count(e.message), 1u) << ::testing::PrintToString(Messages(JournalEntries(dir, ""), "movra-service"));
        const auto &fields = byMessage.at(e.message);
        EXPECT_EQ(fields.at("PRIORITY"), e.priority);
        EXPECT_EQ(fields.count("MOVRA_HOST") ? fields.at("MOVRA_HOST") : "", e.host);
        EXPECT_EQ(fields.count("MOVRA_HTTP_STATUS") ? fields.at("MOVRA_HTTP_STATUS") : "", e.httpStatus);
    }
    EXPECT_EQ(byMessage.at(forwarded).at("MOVRA_CONNECT"), "1");

    // journalctl -p warning: exactly the problems.
    std::vector<std::string> problems = Messages(JournalEntries(dir, "-p warning"), "movra-service");
    std::sort(problems.begin(), problems.end());
    std::vector<std::string> expected = {lost, retry};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(problems, expected);
    // One host's events across a fleet: its field selects them.
    EXPECT_EQ(Messages(JournalEntries(dir, "MOVRA_HOST=" + host), "movra-service"),
              (std::vector<std::string>{u8"已连接报警主机 " + host, forwarded, lost, link + u8"已恢复"}));
}

// The URL the program says it serves its metrics at; empty (a failure) when it says none.
std::string MetricsUrl(RunningSystem &system)
{
    const auto said = system.program().WaitForLine(
        [](const std::string &l) { return l.find(": metrics for Prometheus at http://") != std::string::npos; }, 10s);
    EXPECT_TRUE(said) << system.Diagnostics();
    return said ? said->substr(said->find("http://")) : std::string();
}

// The value of a sample in a scrape ("name 3" or "name{labels} 3"), or -1.
double Sample(const std::string &scrape, const std::string &name)
{
    std::istringstream lines(scrape);
    for (std::string line; std::getline(lines, line);) {
        if (StartsWith(line, name + " "))
            return std::stod(line.substr(name.size() + 1));
    }
    return -1;
}

// --metrics serves the Prometheus text format from the running service: promtool
// finds nothing wrong with it, and its counts follow an alarm whose first post fails
// and whose retry delivers it: waiting, then delivered, never failed.
TEST(Service, MetricsPassPromtoolAndCountWhatTheServiceTook)
{
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs promtool (Debian package prometheus)";
    SystemOptions options;
    options.programArgs = {"--metrics", "127.0.0.1:0"};
    options.configMembers = R"(,"retry":"on")";
    options.sinkArgs = {"--fail-first", "1"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const std::string url = MetricsUrl(system);
    ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    const std::string base = url.substr(0, url.rfind('/'));
    httplib::Client client(base);
    const auto scrape = [&] {
        const auto answer = client.Get("/metrics");
        return answer && answer->status == 200 ? answer->body : std::string();
    };
    ASSERT_EQ(Sample(scrape(), "movra_link_up"), 1) << scrape();

    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    std::string last;
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] {
            last = scrape();
            return Sample(last, "movra_alarms_delivered_total") == 1;
        },
        20s))
        << last << system.Diagnostics();
    EXPECT_EQ(Sample(last, "movra_alarms_waiting"), 0) << last;
    EXPECT_EQ(Sample(last, "movra_alarms_failed_total"), 0) << last; // kept, then delivered: never failed
    EXPECT_EQ(Sample(last, "movra_outbox_oldest_age_seconds"), 0) << last;
    EXPECT_EQ(Sample(last, "movra_post_duration_seconds_count"), 1) << last; // the first post, which failed
    EXPECT_EQ(Sample(last, "movra_last_post_http_status"), 500) << last;
    EXPECT_GE(Sample(last, "movra_messages_received_total"), 1) << last;

    movratest::TempDir dir;
    movratest::WriteFileBytes(dir.file("scrape.txt"), last);
    const std::string check = "promtool check metrics < '" + dir.file("scrape.txt").string() + "' 2>&1";
    FILE *promtool = ::popen(check.c_str(), "r");
    ASSERT_NE(promtool, nullptr);
    std::string verdict;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, promtool)) > 0;)
        verdict.append(buffer, n);
    EXPECT_EQ(::pclose(promtool), 0) << verdict << last;
    EXPECT_EQ(verdict, "") << last;
}

// Clients that hold connections open idle or send half a request keep no scrape
// waiting (with one worker thread, one idle connection held every scrape for 30 s);
// the endpoint listens on IPv6 loopback as the man page writes it.
TEST(Service, MetricsAnswerAScrapeWhateverOtherClientsHoldOpen)
{
    struct Case {
        const char *where;
        int family;
        const char *loopback;
    } cases[] = {{"127.0.0.1:0", AF_INET, "127.0.0.1"}, {"[::1]:0", AF_INET6, "::1"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.where);
        const int probe = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (c.family == AF_INET6) {
            sockaddr_in6 any{};
            any.sin6_family = AF_INET6;
            any.sin6_addr = in6addr_loopback;
            const bool usable = probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0;
            if (probe >= 0)
                ::close(probe);
            if (!usable) {
                std::printf("no IPv6 loopback here: %s not tried\n", c.where);
                continue;
            }
        } else if (probe >= 0) {
            ::close(probe);
        }
        SystemOptions options;
        options.programArgs = {"--metrics", c.where};
        RunningSystem system(options);
        ASSERT_TRUE(system.Start()) << system.Diagnostics();
        const std::string url = MetricsUrl(system);
        ASSERT_FALSE(url.empty());
        const int port = std::stoi(url.substr(url.rfind(':') + 1));

        // 40 connections that send nothing, 40 that send half a request's head.
        std::vector<int> held;
        for (int i = 0; i < 80; ++i) {
            const int fd = ::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            held.push_back(fd);
            sockaddr_storage to{};
            socklen_t length = 0;
            if (c.family == AF_INET6) {
                auto *six = reinterpret_cast<sockaddr_in6 *>(&to);
                six->sin6_family = AF_INET6;
                six->sin6_port = htons(static_cast<std::uint16_t>(port));
                six->sin6_addr = in6addr_loopback;
                length = sizeof *six;
            } else {
                auto *four = reinterpret_cast<sockaddr_in *>(&to);
                four->sin_family = AF_INET;
                four->sin_port = htons(static_cast<std::uint16_t>(port));
                four->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                length = sizeof *four;
            }
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), length), 0) << std::strerror(errno);
            if (i % 2 == 1) {
                ASSERT_GT(::send(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n", 33, MSG_NOSIGNAL), 0);
            }
        }
        // A scrape within Prometheus's usual limit, far below the 30 s an idle client
        // held it before.
        httplib::Client client(c.family == AF_INET6 ? "http://[::1]:" + std::to_string(port)
                                                    : "http://127.0.0.1:" + std::to_string(port));
        client.set_connection_timeout(5);
        client.set_read_timeout(5);
        const auto answer = client.Get("/metrics");
        ASSERT_TRUE(answer) << httplib::to_string(answer.error());
        EXPECT_EQ(answer->status, 200);
        EXPECT_NE(answer->body.find("\nmovra_link_up 1\n"), std::string::npos) << answer->body;
        for (const int fd : held)
            ::close(fd);
    }
}

// The system clock stepped back a day, then forward 40 days, while the service runs
// (libfaketime moves the program's wall clock, not its steady one): alarm ids keep
// growing and stay near the time they are made, and the link's age in the metrics
// does not jump.
TEST(Service, ClockStepsMoveNeitherAlarmIdsNorDurations)
{
    const std::string faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
    if (!std::filesystem::exists(faketime))
        GTEST_SKIP() << "needs libfaketime (Debian package faketime)";
    movratest::TempDir clockDir;
    const std::string offsetFile = clockDir.file("offset").string();
    movratest::WriteFileBytes(offsetFile, "+0\n");
    SystemOptions options;
    options.configMembers = R"(,"retry":"on")";
    options.sinkArgs = {"--header", "X-Movra-Alarm-Id"};
    options.programArgs = {"--metrics", "127.0.0.1:0"};
    options.programEnv = {"LD_PRELOAD=" + faketime, "FAKETIME_TIMESTAMP_FILE=" + offsetFile, "FAKETIME_NO_CACHE=1",
                          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const std::string url = MetricsUrl(system);
    ASSERT_FALSE(url.empty());
    httplib::Client client(url.substr(0, url.rfind('/')));

    // Each alarm's id, as the sink got it in its header.
    const auto nextId = [&]() -> std::string {
        EXPECT_TRUE(system.host().WriteLine("@alarm 2 6"));
        const auto line = system.sink().WaitForLine(
            [](const std::string &l) { return l.find("\tkey=") != std::string::npos; }, 20s);
        EXPECT_TRUE(line) << system.Diagnostics();
        return line ? line->substr(0, line->find('\t')) : std::string();
    };
    const std::string first = nextId();
    // A time, 20261215T101530.123456Z: the id itself, or (the host numbers its
    // messages) the tag of the host's numbering before its id and the number.
    ASSERT_GE(first.size(), 23u) << first;
    ASSERT_EQ(first.substr(8, 1) + first.substr(15, 1) + first.substr(22, 1), "T.Z") << first;
    movratest::WriteFileBytes(offsetFile, "-1d\n");
    const std::string afterBack = nextId();
    movratest::WriteFileBytes(offsetFile, "+40d\n");
    const std::string afterForward = nextId();
    EXPECT_LT(first, afterBack);
    EXPECT_LT(afterBack, afterForward);
    // Made within the test's minute or so: the same day (a test run across midnight
    // would see the next one).
    EXPECT_EQ(afterBack.substr(0, 8), first.substr(0, 8)) << afterBack;
    EXPECT_EQ(afterForward.substr(0, 8), first.substr(0, 8)) << afterForward;

    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer && answer->status == 200);
    EXPECT_EQ(Sample(answer->body, "movra_link_up"), 1) << answer->body;
    EXPECT_LT(Sample(answer->body, "movra_link_state_seconds"), 600) << answer->body;
    EXPECT_GE(Sample(answer->body, "movra_link_state_seconds"), 0) << answer->body;
}

// The scrape configuration and alert rules of docs/prometheus/: promtool reads them, and its
// rule tests show when each alert fires.
TEST(Service, PrometheusExamplesPassPromtool)
{
    if (std::system("promtool --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs promtool (Debian package prometheus)";
    const char *source = std::getenv("MOVRA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string dir = std::string(source) + "/docs/prometheus/";
    for (const std::string &command : {"promtool check config '" + dir + "prometheus.yml'",
                                      "promtool test rules '" + dir + "movraclientdemo-alerts_test.yml'"})
        EXPECT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

TEST(Service, ConfigurationMistakeIsSaidOnStandardErrorAndTheProgramRunsOn)
{
    movratest::TempDir dir(false);
    movratest::WriteFileBytes(dir.file("config.json"), R"({"ip":"127.0.0.1","port":8000,"url":"http://127.0.0.1:9/"})");
    movratest::ChildProcess program;
    ASSERT_TRUE(program.Start(e2e::BinDir() + "/MovraClientDemo", {"--headless"}, {dir.path().string(), {}, true, true}))
        << program.error();
    EXPECT_TRUE(program.WaitForLine(
        u8"配置问题：“port” 写成了数字 8000，程序当它没写：请加上引号，写成 \"port\": \"8000\"", 10s))
        << program.Transcript();
    EXPECT_TRUE(program.WaitForLine(
        [](const std::string &l) { return StartsWith(l, u8"未能连接报警主机 127.0.0.1:"); }, 10s))
        << program.Transcript();
    ASSERT_TRUE(program.Signal(SIGTERM));
    const auto status = program.Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->Success());
}

TEST(Service, NotifiesReadyStatusAndWatchdogOnTheNotifySocket)
{
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound()) << notify.Path();

    SystemOptions options;
    options.programEnv = {notify.Env(), "WATCHDOG_USEC=400000"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();

    EXPECT_TRUE(notify.WaitFor("READY=1", 10s)) << system.Diagnostics();
    const auto status = notify.WaitFor(u8"STATUS=主机：已连接 127.0.0.1:", 10s);
    ASSERT_TRUE(status) << system.Diagnostics();
    EXPECT_NE(status->find(u8"报警已转发 0 条，失败 0 条"), std::string::npos) << *status;
    for (int ping = 0; ping < 2; ++ping) {
        notify.Forget();
        EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5s)) << "ping " << ping;
    }

    notify.Forget();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    EXPECT_TRUE(notify.WaitFor(
        [](const std::string &line) {
            return StartsWith(line, "STATUS=") && line.find(u8"报警已转发 1 条，失败 0 条") != std::string::npos &&
                   line.find(u8" 成功 HTTP 200") != std::string::npos;
        },
        10s))
        << system.Diagnostics();

    notify.Forget();
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    EXPECT_TRUE(notify.WaitFor("STOPPING=1", 10s));
    EXPECT_TRUE(system.program().Wait(10s));
}

// A message whose handling hangs (here its data log is a pipe nobody reads, as a
// file system that stopped answering) stops the watchdog's pings, so systemd
// restarts the program; they resume once the handling goes on.
TEST(Service, WatchdogIsNotFedWhileAMessageIsStuck)
{
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound()) << notify.Path();

    SystemOptions options;
    options.programEnv = {notify.Env(), "WATCHDOG_USEC=400000"};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(notify.WaitFor("WATCHDOG=1", 5s)) << system.Diagnostics();

    const std::string dataLog = system.dir().file("data_" + e2e::Today() + ".log").string();
    ASSERT_EQ(::mkfifo(dataLog.c_str(), 0600), 0) << dataLog;
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &line) { return line.find("the watchdog is no longer fed") != std::string::npos; }, 5s))
        << system.Diagnostics();
    // Pings sent before that may still be on their way.
    for (int pending = 0; pending < 5 && notify.WaitFor("WATCHDOG=1", 100ms); ++pending)
        notify.Forget();
    notify.Forget();
    EXPECT_FALSE(notify.WaitFor("WATCHDOG=1", 1s)) << "the watchdog was fed while the message was stuck";

    // A reader lets the handling go on; later messages get a data log of their own.
    const int reader = ::open(dataLog.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &line) { return line.find("the watchdog is fed again") != std::string::npos; }, 5s))
        << system.Diagnostics();
    ::unlink(dataLog.c_str());
    EXPECT_TRUE(notify.WaitFor("WATCHDOG=1", 5s));
    EXPECT_TRUE(system.sink().WaitForLine([](const std::string &) { return true; }, 10s)) << system.Diagnostics();
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    EXPECT_TRUE(system.program().Wait(10s));
    ::close(reader);
}

// The first journal line names the working directory as the unit names it. With
// DynamicUser= the unit's /var/lib/NAME is a link to /var/lib/private/NAME, where the
// working directory resolves; systemd gives the unit's name for it in STATE_DIRECTORY.
// Under systemd the line leaves out Ctrl-C: a service has no terminal.
TEST(Service, FirstLineNamesTheWorkingDirectoryAsTheUnitDoes)
{
    const movratest::TempDir dir(false);
    std::filesystem::create_directory(dir.file("private"));
    const std::string real = std::filesystem::canonical(dir.file("private")).string();
    const std::string named = dir.file("named").string();
    std::filesystem::create_directory_symlink(real, named);
    const std::string other = dir.file("logs").string(); // another directory of the unit
    std::filesystem::create_directory(other);
    NotifySocket notify;
    ASSERT_TRUE(notify.Bound()) << notify.Path();

    struct Case {
        const char *name;
        std::vector<std::string> env;
        std::string said; // after "running without a window in "
    } cases[] = {
        {"by hand",
         {"INVOCATION_ID=", "NOTIFY_SOCKET=", "STATE_DIRECTORY=" + named, "PWD=" + named},
         real + "; SIGTERM or Ctrl-C ends it"},
        {"by systemd",
         {"INVOCATION_ID=4f1c", "NOTIFY_SOCKET=", "STATE_DIRECTORY=" + named, "PWD="},
         named + "; SIGTERM ends it"},
        {"several state directories",
         {"INVOCATION_ID=4f1c", "NOTIFY_SOCKET=", "STATE_DIRECTORY=" + other + ":" + named},
         named + "; SIGTERM ends it"},
        {"notify socket and PWD",
         {"INVOCATION_ID=", notify.Env(), "STATE_DIRECTORY=", "PWD=" + named},
         named + "; SIGTERM ends it"},
        {"no name for it",
         {"INVOCATION_ID=4f1c", "NOTIFY_SOCKET=", "STATE_DIRECTORY=" + other, "PWD=" + other},
         real + "; SIGTERM ends it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        movratest::ChildProcess program;
        ASSERT_TRUE(program.Start(e2e::BinDir() + "/movra-service", {}, {real, c.env, true, true})) << program.error();
        const std::optional<std::string> first = program.ReadLine(20s);
        ASSERT_TRUE(first) << program.Transcript();
        EXPECT_EQ(*first, e2e::BinDir() + "/movra-service: running without a window in " + c.said);
        // Stopped once start-up is done, as an administrator's stop would.
        ASSERT_TRUE(RunningSystem::WaitUntil(
            [&] {
                for (const auto &entry : std::filesystem::directory_iterator(real))
                    if (entry.path().filename().string().rfind("start_", 0) == 0 &&
                        movratest::ReadFileBytes(entry.path()).find("program end!") != std::string::npos)
                        return true;
                return false;
            },
            20s))
            << program.Transcript();
        ASSERT_TRUE(program.Signal(SIGTERM));
        const auto status = program.Wait(20s);
        ASSERT_TRUE(status) << program.Transcript();
        EXPECT_TRUE(status->Success()) << program.Transcript();
        for (const auto &entry : std::filesystem::directory_iterator(real))
            std::filesystem::remove(entry.path()); // the next start's log starts afresh
    }
}

// The service is the chain alone: it maps no widget, GUI, font or X library, and it
// is still the whole program (it forwards an alarm with its names).
TEST(Service, MapsNoWidgetGuiFontOrXLibrary)
{
    RunningSystem system;
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_TRUE(system.host().WriteLine("@alarm 2 6"));
    ASSERT_TRUE(system.sink().WaitForLine(
        u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})", 10s))
        << system.Diagnostics();

    std::ifstream maps("/proc/" + std::to_string(system.program().pid()) + "/maps");
    ASSERT_TRUE(maps.is_open());
    std::vector<std::string> libraries;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos)
            libraries.push_back(line.substr(slash));
    }
    ASSERT_FALSE(libraries.empty());
    const std::regex windowStack(
        R"(libQt6(Widgets|Gui|DBus|XcbQpa|OpenGL)|/platforms/|libxcb|libX11|libfontconfig|libfreetype|libharfbuzz|libEGL|libGLX|libGL\.|\.tt[fc]$)");
    for (const std::string &library : libraries)
        EXPECT_FALSE(std::regex_search(library, windowStack)) << library;
}

} // namespace
