// movra-bench-fleet: what one service instance costs when an alarm-receiving centre
// runs one per alarm host. N instances of the service command, each in a working
// directory of its own with its own simulated host (movra-hostsim), all posting to
// one shared movra-sink; the hosts send status messages and alarms at a set rate.
//
//   movra-bench-fleet [--instances N] [--seconds S] [--status-rate R] [--alarm-every S]
//                     [--warmup S] [--big COUNT SIZE] [--retry on|off]
//                     [--program PATH] [--args "..."] [--per-instance]
//
// Instances start one after another; each gets NOTIFY_SOCKET naming a datagram
// socket of its own, and its start-to-READY time is from its start to the READY=1
// datagram. Once every instance is ready and linked to its host, one feeder thread
// sends the traffic; after the warm-up (by default one alarm period, so that every
// instance has posted once) the window begins. Per instance over the window: CPU time
// from /proc/PID/stat; at its end private memory and Pss from smaps_rollup, threads,
// peak RSS and the libraries mapped. Printed as median and range over the instances,
// with the hosts a 2-core 8 GiB machine carries at 70 % and the ratios to the goals.
// The sink must have every alarm sent, named from its host's area table, or the run
// counts as broken (exit status 1): a run that lost alarms is not a cheap run.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bench/procfs.h"
#include "e2e/system.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

namespace fs = std::filesystem;
using movratest::ChildOptions;
using movratest::ChildProcess;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The machine the hosts-per-machine figure is for, and the share of it that may be used.
constexpr double kMachineCores = 2;
constexpr double kMachineMiB = 8 * 1024;
constexpr double kUsableShare = 0.70;
// The goals per instance.
constexpr double kGoalCpuPercent = 0.14;
constexpr double kGoalPrivateMiB = 3;
constexpr double kGoalPeakMB = 30;
constexpr double kGoalHosts = 1000;

struct Options {
    int instances = 10;
    double seconds = 60;
    double statusRate = 1;  // status messages per second per host; 0: none
    double alarmEvery = 10; // seconds between a host's alarms; 0: none
    double warmup = -1;     // seconds of traffic before the window; -1: one alarm period
    long bigCount = 0;      // with bigSize: "@big COUNT SIZE" to each host once
    long bigSize = 0;
    bool retry = false;
    std::string program; // empty: MovraClientDemo next to this benchmark
    std::string args = "--headless";
    bool perInstance = false;
};

// Thrown to end the run; main reports it after every child has been stopped.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void Fail(const std::string &why)
{
    throw Failure(why);
}

// True once the child has ended (and reaps it).
bool Ended(ChildProcess &child)
{
    return child.Wait(0ms).has_value();
}

Options ParseOptions(int argc, char **argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                Fail(arg + " wants a value");
            return argv[++i];
        };
        const auto number = [&](double low) {
            const std::string text = value();
            char *end = nullptr;
            const double parsed = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || parsed < low)
                Fail("bad value for " + arg + ": " + text);
            return parsed;
        };
        if (arg == "--instances")
            options.instances = static_cast<int>(std::clamp(number(1), 1.0, 2000.0));
        else if (arg == "--seconds")
            options.seconds = std::max(1.0, number(0));
        else if (arg == "--status-rate")
            options.statusRate = number(0);
        else if (arg == "--alarm-every")
            options.alarmEvery = number(0);
        else if (arg == "--warmup")
            options.warmup = number(0);
        else if (arg == "--big") {
            options.bigCount = static_cast<long>(number(1));
            options.bigSize = static_cast<long>(number(80));
        } else if (arg == "--retry") {
            const std::string mode = value();
            if (mode != "on" && mode != "off")
                Fail("--retry takes on or off");
            options.retry = mode == "on";
        } else if (arg == "--program")
            options.program = value();
        else if (arg == "--args")
            options.args = value();
        else if (arg == "--per-instance")
            options.perInstance = true;
        else
            Fail("unknown argument " + arg +
                 " (--instances N, --seconds S, --status-rate R, --alarm-every S, --warmup S, --big COUNT SIZE, "
                 "--retry on|off, --program PATH, --args \"...\", --per-instance)");
    }
    if (options.warmup < 0)
        options.warmup = options.alarmEvery;
    return options;
}

std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The host's area table: the alarms name area 2, zone 6. Each host has its own
// connection number, so the sink's records tell the instances apart.
std::string Scenario(int connect)
{
    return u8R"({"connect": )" + std::to_string(connect) + u8R"(,
  "基本分区": [
    {"areaNo": "1", "areaName": "办公区", "防区": [{"zoneNo": "1", "zoneName": "前门"}, {"zoneNo": "2", "zoneName": "后窗"}]},
    {"areaNo": "2", "areaName": "仓库", "防区": [{"zoneNo": "6", "zoneName": "红外探测器"}]},
    {"areaNo": "3", "areaName": "机房", "防区": [{"zoneNo": "9", "zoneName": "玻璃破碎探测器"}]}
  ],
  "键盘分区": [
    {"dkAreaNo": "1", "dkAreaName": "一楼键盘", "防区或从分区": [{"dkZoneNo": "2", "dkZoneName": "后窗"}]}
  ],
  "messages": []
})";
}

// What the sink's record of one of these alarms holds once its names were looked up.
const char kNamedAlarm[] = u8R"("partcode":"仓库","guardcode":"红外探测器")";

// The datagram socket an instance's NOTIFY_SOCKET names. Read whenever the benchmark
// waits: the service's notifications block once the socket's queue is full, as they
// would with a systemd that stopped reading.
class NotifySocket {
public:
    explicit NotifySocket(const fs::path &path) : m_path(path.string())
    {
        sockaddr_un address{};
        if (m_path.size() >= sizeof address.sun_path)
            Fail("socket path too long: " + m_path);
        m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        address.sun_family = AF_UNIX;
        m_path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            Fail("cannot bind " + m_path + ": " + std::strerror(errno));
    }
    ~NotifySocket()
    {
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;

    int fd() const { return m_fd; }
    std::string Env() const { return "NOTIFY_SOCKET=" + m_path; }

    // Reads every datagram waiting; true when one of them had the line READY=1.
    bool DrainSawReady()
    {
        bool ready = false;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, 0)) > 0;) {
            std::istringstream lines(std::string(buffer, static_cast<size_t>(n)));
            for (std::string line; std::getline(lines, line);)
                ready = ready || line == "READY=1";
        }
        return ready;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

// One service instance with its host. The feeder thread only writes the host's
// standard input; everything else is the main thread's.
struct Instance {
    int connect = 0; // the host's connection number, 1..N
    fs::path dir;
    ChildProcess host;
    ChildProcess program;
    std::unique_ptr<NotifySocket> notify;
    Clock::time_point started;
    std::optional<double> readyMs;
    long long readyTicks = -1;
    long readyHwmKb = -1;
    long long windowStartTicks = -1;
    long long windowEndTicks = -1;
    bool linked = false; // its host has a client
    long drops = 0;      // links its host saw end
    long outputLines = 0; // lines the service wrote to its standard output and error
    bool bigSent = false;
    long alarmsSent = 0; // written by the feeder, read after it ended
};

using Fleet = std::vector<std::unique_ptr<Instance>>;

// Output lines nobody waits for; bounded per call for a child that keeps writing.
void DrainOutput(ChildProcess &child, const std::function<void(const std::string &)> &onLine = {})
{
    for (int line = 0; line < 10000; ++line) {
        const auto text = child.ReadLine(0ms);
        if (!text)
            return;
        if (onLine)
            onLine(*text);
    }
}

// Keeps every instance's notifications and output read until `done` holds or the
// deadline passes; true when `done` held. Wakes on a notification or every 100 ms.
bool Pump(Fleet &fleet, Clock::time_point deadline, const std::function<bool()> &done)
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        for (auto &instance : fleet) {
            if (instance->notify && instance->notify->DrainSawReady() && !instance->readyMs) {
                instance->readyMs = std::chrono::duration<double, std::milli>(Clock::now() - instance->started).count();
                instance->readyTicks = movrabench::CpuTicks(instance->program.pid());
                instance->readyHwmKb = movrabench::StatusField(instance->program.pid(), "VmHWM");
            }
            DrainOutput(instance->program, [&](const std::string &) { ++instance->outputLines; });
            DrainOutput(instance->host, [&](const std::string &line) {
                instance->bigSent = instance->bigSent || line.rfind("big sent ", 0) == 0;
                if (line == "client connected" || line == "client disconnected")
                    instance->linked = line == "client connected";
                instance->drops += line == "client disconnected" ? 1 : 0;
            });
            if (instance->notify)
                fds.push_back({instance->notify->fd(), POLLIN, 0});
        }
        if (done && done())
            return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left, 100)));
    }
}

// Descriptors the process holds open.
double OpenDescriptors(pid_t pid)
{
    std::error_code error;
    double count = 0;
    for (fs::directory_iterator entry(fs::path("/proc") / std::to_string(pid) / "fd", error), end;
         !error && entry != end; entry.increment(error))
        ++count;
    return count;
}

// What an instance leaves on disk in its working directory: bytes of the day's logs,
// the custody journal's size (preallocated a MiB at a time) and its records (retries on).
struct OnDisk {
    double logBytes = 0;
    double journalBytes = 0;
    double journalRecords = 0;
};

OnDisk OnDiskOf(const fs::path &dir)
{
    OnDisk disk;
    std::error_code error;
    for (fs::directory_iterator entry(dir, error), end; !error && entry != end; entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (entry->is_regular_file() && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            disk.logBytes += static_cast<double>(entry->file_size());
    }
    std::ifstream journal(dir / "custody" / "journal", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(journal)), std::istreambuf_iterator<char>());
    disk.journalBytes = static_cast<double>(bytes.size());
    for (std::size_t at = bytes.find("MVJ1"); at != std::string::npos; at = bytes.find("MVJ1", at + 4))
        ++disk.journalRecords; // each record begins with this mark
    return disk;
}

// Starts instance `index`: its host, config.json, the service with NOTIFY_SOCKET; returns
// once the service said READY=1 and its host has a client.
void StartInstance(Fleet &fleet, size_t index, const Options &options, const fs::path &root, int sinkPort)
{
    Instance &instance = *fleet[index];
    instance.connect = static_cast<int>(index) + 1;
    char name[16];
    std::snprintf(name, sizeof name, "i%03d", instance.connect);
    instance.dir = root / name;
    fs::create_directories(instance.dir);
    const std::string dir = instance.dir.string();

    movratest::WriteFileBytes(instance.dir / "scenario.json", Scenario(instance.connect));
    if (!instance.host.Start(e2e::BinDir() + "/movra-hostsim",
                             {"--port", "0", "--scenario", (instance.dir / "scenario.json").string()},
                             ChildOptions{dir, {}, false, false}))
        Fail("cannot start movra-hostsim: " + instance.host.error());
    const auto host = movratest::WaitForListening(instance.host, 10s);
    if (!host)
        Fail("movra-hostsim did not listen:\n" + instance.host.Transcript());
    movratest::WriteFileBytes(instance.dir / "config.json",
                              "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(host->port) +
                                  "\",\"timeout\":\"3000\",\"url\":\"http://127.0.0.1:" + std::to_string(sinkPort) +
                                  "/alarm\"" + (options.retry ? ",\"retry\":\"on\"" : "") + "}");

    instance.notify = std::make_unique<NotifySocket>(instance.dir / "notify");
    const std::string program = options.program.empty() ? e2e::BinDir() + "/MovraClientDemo" : options.program;
    instance.started = Clock::now();
    if (!instance.program.Start(program, Words(options.args), ChildOptions{dir, {instance.notify->Env()}, true, true}))
        Fail("cannot start " + program + ": " + instance.program.error());
    if (!Pump(fleet, Clock::now() + 30s,
              [&] { return (instance.readyMs && instance.linked) || Ended(instance.program); }) ||
        !instance.readyMs || !instance.linked)
        Fail(
            "instance " + std::to_string(instance.connect) +
            (Ended(instance.program) ? " ended before it was ready" : " did not send READY=1 and connect within 30 s") +
            ":\n" + instance.program.Transcript() + "--- its host:\n" + instance.host.Transcript());
}

// The hosts' traffic from one thread: each host's status messages and alarms at their
// own period, the hosts' phases spread evenly over the period so the fleet's traffic
// is steady rather than in bursts. Ends at `until` or when stopped; at most the
// messages that fit into that time.
class Feeder {
public:
    Feeder(Fleet &fleet, const Options &options, Clock::time_point until)
        : m_fleet(fleet), m_options(options), m_until(until)
    {
        m_thread = std::thread([this] { Run(); });
    }
    ~Feeder() { Stop(); }
    Feeder(const Feeder &) = delete;
    Feeder &operator=(const Feeder &) = delete;

    void Stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    long statusSent() const { return m_statusSent; }

private:
    struct Stream {
        size_t instance;
        bool alarm;
        Clock::duration period;
        Clock::time_point next;
    };

    void Run()
    {
        const auto start = Clock::now();
        const double count = static_cast<double>(m_fleet.size());
        std::vector<Stream> streams;
        for (size_t i = 0; i < m_fleet.size(); ++i) {
            const double phase = (static_cast<double>(i) + 0.5) / count;
            if (m_options.bigCount > 0)
                m_fleet[i]->host.WriteLine("@big " + std::to_string(m_options.bigCount) + " " +
                                           std::to_string(m_options.bigSize));
            for (const bool alarm : {false, true}) {
                const double seconds =
                    alarm ? m_options.alarmEvery : (m_options.statusRate > 0 ? 1 / m_options.statusRate : 0);
                if (seconds <= 0)
                    continue;
                const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
                streams.push_back(
                    {i, alarm, period, start + std::chrono::duration_cast<Clock::duration>(period * phase)});
            }
        }
        const double total = m_options.warmup + m_options.seconds + 1;
        const double perHost =
            total * m_options.statusRate + (m_options.alarmEvery > 0 ? total / m_options.alarmEvery : 0);
        const long bound = static_cast<long>(perHost * count) + static_cast<long>(streams.size());
        std::vector<long> seq(m_fleet.size(), 0);
        for (long sent = 0; sent < bound && !streams.empty(); ++sent) {
            Stream &due = *std::min_element(streams.begin(), streams.end(),
                                            [](const Stream &a, const Stream &b) { return a.next < b.next; });
            if (due.next > m_until)
                return;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                if (m_wake.wait_until(lock, due.next, [this] { return m_stop; }))
                    return;
            }
            Instance &instance = *m_fleet[due.instance];
            if (due.alarm) {
                instance.host.WriteLine("@alarm 2 6");
                ++instance.alarmsSent;
            } else {
                instance.host.WriteLine("{\"message\":\"status\",\"connect\":" + std::to_string(instance.connect) +
                                        ",\"seq\":" + std::to_string(seq[due.instance]++) + "}");
                ++m_statusSent;
            }
            due.next += due.period;
        }
    }

    Fleet &m_fleet;
    const Options &m_options;
    const Clock::time_point m_until;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::atomic<long> m_statusSent{0};
    std::thread m_thread;
};

// Median and range of one figure over the instances.
struct Spread {
    double median = 0;
    double low = 0;
    double high = 0;
};

Spread SpreadOf(std::vector<double> values)
{
    Spread spread;
    if (values.empty())
        return spread;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    spread.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    spread.low = values.front();
    spread.high = values.back();
    return spread;
}

// Library groups a service needs none of, matched on the file name of each mapping.
struct LibraryGroup {
    const char *name;
    std::vector<const char *> prefixes; // of the file name
    std::vector<const char *> suffixes;
};

const std::vector<LibraryGroup> &LibraryGroups()
{
    static const std::vector<LibraryGroup> groups{
        {"Qt Widgets", {"libQt6Widgets"}, {}},
        {"Qt Gui", {"libQt6Gui"}, {}},
        {"Qt DBus", {"libQt6DBus"}, {}},
        {"offscreen platform", {"libqoffscreen"}, {}},
        {"EGL/GLX/OpenGL", {"libEGL", "libGL.", "libGLX", "libOpenGL", "libGLdispatch"}, {}},
        {"X11/xcb", {"libX", "libxcb", "libxkbcommon-x11"}, {}},
        {"fontconfig", {"libfontconfig"}, {}},
        {"freetype", {"libfreetype"}, {}},
        {"fonts", {}, {".ttf", ".ttc", ".otf", ".pcf", ".pcf.gz"}},
    };
    return groups;
}

bool Matches(const LibraryGroup &group, const std::string &file)
{
    const auto endsWith = [&](const char *suffix) {
        const size_t length = std::strlen(suffix);
        return file.size() >= length && file.compare(file.size() - length, length, suffix) == 0;
    };
    return std::any_of(group.prefixes.begin(), group.prefixes.end(),
                       [&](const char *prefix) { return file.rfind(prefix, 0) == 0; }) ||
           std::any_of(group.suffixes.begin(), group.suffixes.end(), endsWith);
}

bool IsLibrary(const std::string &file)
{
    const auto so = file.find(".so");
    return so != std::string::npos && (so + 3 == file.size() || file[so + 3] == '.');
}

// What the instance maps at the end of the window.
struct Mappings {
    size_t libraries = 0;
    std::map<std::string, std::vector<std::string>> groups; // group name -> file names
};

Mappings MappingsOf(pid_t pid)
{
    Mappings mappings;
    for (const std::string &path : movrabench::MappedFiles(pid)) {
        const std::string file = fs::path(path).filename().string();
        mappings.libraries += IsLibrary(file) ? 1 : 0;
        for (const LibraryGroup &group : LibraryGroups())
            if (Matches(group, file))
                mappings.groups[group.name].push_back(file);
    }
    return mappings;
}

std::string LoadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// The sink's records: how many came from each host, and how many carried the names.
struct Posts {
    std::map<int, long> total;
    std::map<int, long> named;
    long all = 0;
};

Posts ReadPosts(const fs::path &records)
{
    Posts posts;
    std::ifstream in(records, std::ios::binary);
    const std::string key = "\"connect\":";
    for (std::string line; std::getline(in, line);) {
        ++posts.all;
        const auto at = line.find(key);
        const int connect = at == std::string::npos ? 0 : std::atoi(line.c_str() + at + key.size());
        ++posts.total[connect];
        if (line.find(kNamedAlarm) != std::string::npos)
            ++posts.named[connect];
    }
    return posts;
}

std::string Format(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string FormatSpread(const Spread &spread, int decimals)
{
    return Format(spread.median, decimals) + " (" + Format(spread.low, decimals) + "–" + Format(spread.high, decimals) +
           ")";
}

// Ends every service with SIGTERM, as systemd stops it, reading their notifications
// meanwhile; kills what is still running after 15 s.
void StopFleet(Fleet &fleet)
{
    for (auto &instance : fleet)
        instance->program.Signal(SIGTERM);
    Pump(fleet, Clock::now() + 15s, [&] {
        return std::all_of(fleet.begin(), fleet.end(), [](const auto &instance) { return Ended(instance->program); });
    });
    for (auto &instance : fleet)
        instance->program.Kill();
}

// The whole run; its children are stopped and its directory removed however it ends.
int Run(const Options &options)
{
    movratest::TempDir scratch(false);
    const fs::path records = scratch.file("posts.txt");
    ChildProcess sink;
    if (!sink.Start(e2e::BinDir() + "/movra-sink", {"--port", "0", "--out", records.string()},
                    ChildOptions{scratch.path().string(), {}, true, false}))
        Fail("cannot start movra-sink: " + sink.error());
    const auto sinkEndpoint = movratest::WaitForListening(sink, 10s);
    if (!sinkEndpoint)
        Fail("movra-sink did not listen:\n" + sink.Transcript());

    const std::string loadBefore = LoadAverage();
    Fleet fleet;
    for (int i = 0; i < options.instances; ++i) {
        fleet.push_back(std::make_unique<Instance>());
        StartInstance(fleet, fleet.size() - 1, options, scratch.path(), sinkEndpoint->port);
    }
    std::fprintf(stderr, "instances ready: %d; %.0f s of warm-up, then the %.0f s window\n", options.instances,
                 options.warmup, options.seconds);

    // Traffic: warm-up, then the window.
    const auto trafficStart = Clock::now();
    const auto windowStart =
        trafficStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.warmup));
    const auto windowEnd =
        windowStart + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    Feeder feeder(fleet, options, windowEnd);
    const auto anEnded = [&] {
        return std::any_of(fleet.begin(), fleet.end(), [](const auto &instance) { return Ended(instance->program); });
    };
    if (Pump(fleet, windowStart, anEnded))
        Fail("an instance ended during the warm-up");
    const auto measuredFrom = Clock::now();
    for (auto &instance : fleet)
        instance->windowStartTicks = movrabench::CpuTicks(instance->program.pid());
    if (Pump(fleet, windowEnd, anEnded))
        Fail("an instance ended during the window");
    for (auto &instance : fleet)
        instance->windowEndTicks = movrabench::CpuTicks(instance->program.pid());
    const double windowSeconds = std::chrono::duration<double>(Clock::now() - measuredFrom).count();
    const std::string loadAfter = LoadAverage();

    double fleetTicks = 0;
    std::vector<double> cpuPercent, privateMiB, pssMiB, threads, hwmReadyMB, hwmEndMB, rssEndMB, libraries, readyMs,
        readyCpuMs, descriptors, outputLines, logKiB, journalKiB, journalRecords;
    std::map<std::string, int> groupInstances;
    std::map<std::string, std::set<std::string>> groupFiles;
    for (auto &instance : fleet) {
        const pid_t pid = instance->program.pid();
        const double cpuSeconds =
            static_cast<double>(instance->windowEndTicks - instance->windowStartTicks) * movrabench::SecondsPerTick();
        cpuPercent.push_back(100 * cpuSeconds / windowSeconds);
        fleetTicks += static_cast<double>(instance->windowEndTicks - instance->windowStartTicks);
        const movrabench::SharedAndPrivate memory = movrabench::ReadSmapsRollup(pid);
        privateMiB.push_back(static_cast<double>(memory.privateKb) / 1024);
        pssMiB.push_back(static_cast<double>(memory.pssKb) / 1024);
        threads.push_back(static_cast<double>(movrabench::StatusField(pid, "Threads")));
        descriptors.push_back(OpenDescriptors(pid));
        outputLines.push_back(static_cast<double>(instance->outputLines));
        const OnDisk disk = OnDiskOf(instance->dir);
        logKiB.push_back(disk.logBytes / 1024);
        journalKiB.push_back(disk.journalBytes / 1024);
        journalRecords.push_back(disk.journalRecords);
        hwmReadyMB.push_back(static_cast<double>(instance->readyHwmKb) * 1024 / 1e6);
        hwmEndMB.push_back(static_cast<double>(movrabench::StatusField(pid, "VmHWM")) * 1024 / 1e6);
        rssEndMB.push_back(static_cast<double>(movrabench::StatusField(pid, "VmRSS")) * 1024 / 1e6);
        readyMs.push_back(*instance->readyMs);
        readyCpuMs.push_back(static_cast<double>(instance->readyTicks) * movrabench::SecondsPerTick() * 1000);
        const Mappings mappings = MappingsOf(pid);
        libraries.push_back(static_cast<double>(mappings.libraries));
        for (const auto &[group, files] : mappings.groups) {
            ++groupInstances[group];
            groupFiles[group].insert(files.begin(), files.end());
        }
        if (options.perInstance)
            std::printf("instance %3d: READY %.0f ms (CPU %.0f ms), CPU %.3f %%, private %.2f MiB, Pss %.2f MiB, "
                        "%.0f threads, VmHWM %.1f MB, %.0f libraries\n",
                        instance->connect, readyMs.back(), readyCpuMs.back(), cpuPercent.back(), privateMiB.back(),
                        pssMiB.back(), threads.back(), hwmEndMB.back(), libraries.back());
    }

    // Every alarm sent must reach the sink with its names before the figures count.
    feeder.Stop();
    long alarmsSent = 0;
    for (const auto &instance : fleet)
        alarmsSent += instance->alarmsSent;
    Pump(fleet, Clock::now() + 20s, [&] { return ReadPosts(records).all >= alarmsSent; });
    const Posts posts = ReadPosts(records);
    std::vector<std::string> broken;
    for (const auto &instance : fleet) {
        const long total = posts.total.count(instance->connect) ? posts.total.at(instance->connect) : 0;
        const long named = posts.named.count(instance->connect) ? posts.named.at(instance->connect) : 0;
        if (total != instance->alarmsSent || named != total)
            broken.push_back("instance " + std::to_string(instance->connect) + ": " +
                             std::to_string(instance->alarmsSent) + " alarms sent, " + std::to_string(total) +
                             " posted, " + std::to_string(named) + " of them named");
        if (options.bigCount > 0 && !instance->bigSent)
            broken.push_back("instance " + std::to_string(instance->connect) + ": its host had not sent all of @big " +
                             "by the end of the window (a longer --seconds)");
    }
    double hostsCpu = 0;
    long drops = 0;
    for (const auto &instance : fleet) {
        hostsCpu += static_cast<double>(movrabench::CpuTicks(instance->host.pid()));
        drops += instance->drops;
    }
    const double sinkCpu = static_cast<double>(movrabench::CpuTicks(sink.pid()));
    StopFleet(fleet);

    // The report.
    const std::string program = options.program.empty() ? "MovraClientDemo" : options.program;
    std::printf("instances: %d of %s %s, retry %s; %.0f s window after %.0f s of warm-up\n", options.instances,
                program.c_str(), options.args.c_str(), options.retry ? "on" : "off", windowSeconds, options.warmup);
    std::printf("each host: status messages %g/s, an alarm every %g s", options.statusRate, options.alarmEvery);
    if (options.bigCount > 0)
        std::printf(", @big %ld %ld once before the warm-up", options.bigCount, options.bigSize);
    std::printf("\nload average (1, 5, 15 min): %s before the instances started, %s at the end of the window\n",
                loadBefore.c_str(), loadAfter.c_str());
    std::printf("alarms: %ld sent, %ld posted to the sink; status messages sent: %ld; links dropped: %ld\n", alarmsSent,
                posts.all, feeder.statusSent(), drops);
    std::printf("hosts and sink, CPU time since their start: the hosts %.2f s together, the sink %.2f s\n\n",
                hostsCpu * movrabench::SecondsPerTick(), sinkCpu * movrabench::SecondsPerTick());

    const Spread cpu = SpreadOf(cpuPercent);
    const Spread priv = SpreadOf(privateMiB);
    const Spread hwm = SpreadOf(hwmEndMB);
    std::printf("per instance, median (range over %d)\n", options.instances);
    std::printf("  start to READY=1           %s ms\n", FormatSpread(SpreadOf(readyMs), 0).c_str());
    std::printf("  CPU time at READY=1        %s ms\n", FormatSpread(SpreadOf(readyCpuMs), 0).c_str());
    std::printf("  CPU, %% of one core         %s (clock tick %.0f ms = %.3f %% over the window)\n",
                FormatSpread(cpu, 3).c_str(), movrabench::SecondsPerTick() * 1000,
                100 * movrabench::SecondsPerTick() / windowSeconds);
    std::printf("  the same, mean             %.3f (all instances together: %.2f %% of one core)\n",
                100 * fleetTicks * movrabench::SecondsPerTick() / windowSeconds / options.instances,
                100 * fleetTicks * movrabench::SecondsPerTick() / windowSeconds);
    std::printf("  private memory             %s MiB (Private_Clean + Private_Dirty)\n", FormatSpread(priv, 2).c_str());
    std::printf("  Pss                        %s MiB\n", FormatSpread(SpreadOf(pssMiB), 2).c_str());
    std::printf("  threads                    %s\n", FormatSpread(SpreadOf(threads), 0).c_str());
    std::printf("  descriptors open           %s\n", FormatSpread(SpreadOf(descriptors), 0).c_str());
    std::printf("  lines on stdout and stderr %s since its start\n", FormatSpread(SpreadOf(outputLines), 0).c_str());
    std::printf("  day logs on disk           %s KiB since its start\n", FormatSpread(SpreadOf(logKiB), 1).c_str());
    if (options.retry)
        std::printf("  custody journal            %s records in a file of %s KiB\n",
                    FormatSpread(SpreadOf(journalRecords), 0).c_str(),
                    FormatSpread(SpreadOf(journalKiB), 1).c_str());
    std::printf("  peak RSS (VmHWM) at READY  %s MB\n", FormatSpread(SpreadOf(hwmReadyMB), 1).c_str());
    std::printf("  peak RSS at the end        %s MB\n", FormatSpread(hwm, 1).c_str());
    std::printf("  RSS at the end (VmRSS)     %s MB\n", FormatSpread(SpreadOf(rssEndMB), 1).c_str());
    std::printf("  libraries mapped           %s\n", FormatSpread(SpreadOf(libraries), 0).c_str());
    std::printf("  of which a service needs none:");
    if (groupInstances.empty())
        std::printf(" none mapped");
    std::printf("\n");
    for (const auto &[group, instances] : groupInstances) {
        std::string files;
        for (const std::string &file : groupFiles[group])
            files += (files.empty() ? "" : ", ") + file;
        std::printf("    %-20s in %d of %d: %s\n", group.c_str(), instances, options.instances, files.c_str());
    }

    const double byCpu = kMachineCores * 100 * kUsableShare / cpu.median;
    const double byMemory = kMachineMiB * kUsableShare / priv.median;
    const double hosts = std::min(byCpu, byMemory);
    std::printf("\nhosts per 2-core 8 GiB machine at 70 %%: %.0f, bound by %s (CPU allows %.0f, memory %.0f)\n", hosts,
                byCpu <= byMemory ? "CPU" : "memory", byCpu, byMemory);
    std::printf("\nagainst the goals            median    goal       ratio\n");
    std::printf("  CPU, %% of one core         %-9s ≤ %-8s %.2f\n", Format(cpu.median, 3).c_str(),
                Format(kGoalCpuPercent, 2).c_str(), cpu.median / kGoalCpuPercent);
    std::printf("  private memory, MiB        %-9s ≤ %-8s %.2f\n", Format(priv.median, 2).c_str(),
                Format(kGoalPrivateMiB, 0).c_str(), priv.median / kGoalPrivateMiB);
    std::printf("  peak RSS, MB               %-9s ≤ %-8s %.2f%s\n", Format(hwm.median, 1).c_str(),
                Format(kGoalPeakMB, 0).c_str(), hwm.median / kGoalPeakMB,
                options.bigCount > 0 ? "" : " (without --big: not the large-message row)");
    std::printf("  library groups mapped      %-9zu none\n", groupInstances.size());
    std::printf("  hosts per machine          %-9.0f ≥ %-8.0f %.2f\n", hosts, kGoalHosts, hosts / kGoalHosts);

    // One row for the table in bench/README.md (scripts/bench-fleet.sh gathers them).
    std::printf(
        "\n| instances | start to READY=1, ms | CPU, %% of one core | private memory, MiB | Pss, MiB | threads | "
        "peak RSS, MB | libraries mapped | hosts per machine (bound) | load average at the end |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
    std::printf("| %d | %s | %s | %s | %s | %s | %s | %s | %.0f (%s) | %s |\n", options.instances,
                Format(SpreadOf(readyMs).median, 0).c_str(), FormatSpread(cpu, 2).c_str(),
                FormatSpread(priv, 1).c_str(), Format(SpreadOf(pssMiB).median, 1).c_str(),
                Format(SpreadOf(threads).median, 0).c_str(), Format(hwm.median, 1).c_str(),
                Format(SpreadOf(libraries).median, 0).c_str(), hosts, byCpu <= byMemory ? "CPU" : "memory",
                loadAfter.substr(0, loadAfter.find(' ')).c_str());

    if (!broken.empty()) {
        std::fprintf(stderr, "\nBROKEN RUN: the figures above do not count\n");
        for (const std::string &why : broken)
            std::fprintf(stderr, "  %s\n", why.c_str());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const Options options = ParseOptions(argc, argv);
        if (!std::getenv("MOVRA_BIN_DIR"))
            setenv("MOVRA_BIN_DIR", fs::canonical("/proc/self/exe").parent_path().c_str(), 1);
        return Run(options);
    } catch (const Failure &failure) {
        std::fprintf(stderr, "movra-bench-fleet: %s\n", failure.what());
        return 1;
    }
}
