// movra-bench [--reps N] [--messages N] [--alarms N] [--smoke] [--profile]
//
// Runs the whole window program (MovraClientDemo, its window shown on the
// offscreen platform) under the library's test double, preloaded, and next to each
// of its figures a bare baseline measured in the same repetition; prints one table
// with medians over the repetitions. The machine may be shared, so the ratios of
// figures taken side by side are what count, not the absolute values.
//
// Per repetition:
//   start-up  program: start to its start log closed (inotify), three starts;
//             baseline: movra-bench-bare-dialog (plain Qt widgets showing what the
//             program's window shows: its size, captions, font and status line)
//             start to exit
//   idle RSS  peak resident memory (VmHWM) 500 ms after start-up, same two programs;
//             the figure is program / bare window
//   intake    program: status messages of --bytes bytes delivered back to back by the
//             double, with the prompt box checked (every message listed);
//             baseline: per message open(O_WRONLY|O_APPEND|O_CREAT) the day file,
//             one write of the message's three log lines, close
//   post      program: alarm delivered -> its area-information reply handled -> POST
//             body complete at a loopback receiver in this process;
//             baseline: libcurl POST of the same body with what is fixed for every
//             post (global init, a fresh handle, the same options, the response
//             file rewritten as the program does, cleanups) -> body complete at
//             the same receiver
//   big list  RSS added by 1,025 listed 64 KB messages, against their 64 MiB of text
// With --profile, after the table: where the idle memory of the last repetition's
// first program run and of the bare window just before it lies, resident kB per
// mapped file (/proc/PID/smaps, read with VmHWM), largest difference first.
// Beside the wall-clock rows, the same comparisons in CPU time (the program's whole
// process against the baseline's own thread): on a machine shared by many builds the
// wall clock mostly measures waiting for a core, CPU time what the work costs.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <httplib.h>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include "bench/procfs.h"
#include "logging/daystamp.h"
#include "logging/rewrittenfile.h"
#include "support/childprocess.h"

namespace fs = std::filesystem;
using movratest::ChildOptions;
using movratest::ChildProcess;

namespace {

using Millis = std::chrono::milliseconds;

double ThreadCpuUs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double MonotonicUs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

[[noreturn]] void Fail(const std::string &why)
{
    std::fprintf(stderr, "movra-bench: %s\n", why.c_str());
    std::exit(1);
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return values[std::min(values.size(), std::max<size_t>(rank, 1)) - 1];
}

size_t WriteResponse(char *data, size_t size, size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

size_t CountLines(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t lines = 0;
    for (size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 2))
        ++lines;
    return lines;
}

// Where the POST bodies arrive: the time each one was complete, in arrival order.
class Receiver {
public:
    Receiver()
    {
        m_server.Post("/alarm", [this](const httplib::Request &, httplib::Response &response) {
            const double now = MonotonicUs();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_arrivals.push_back(now);
            }
            response.set_content("ok", "text/plain");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~Receiver()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/alarm"; }
    std::vector<double> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<double> out;
        out.swap(m_arrivals);
        return out;
    }

private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<double> m_arrivals;
};

struct Settings {
    int reps = 5;
    long messages = 20000;
    long bytes = 250;
    long alarms = 200;
    long bigCount = 1025;
    long bigBytes = 65536;
    bool profile = false;
    std::string binDir;
    std::string preload;
};

// Figures of one program run.
struct ProgramRun {
    double startupMs = 0;
    double startupCpuMs = 0; // when the program connected, just before its start log closes
    double idleHwmKb = 0;
    std::map<std::string, long> idleProfile; // with --profile
    std::string report; // what the double timed
    double rssBeforeKb = 0;
    double rssAfterKb = 0;
    size_t dataLogLines = 0;
};

class Bench {
public:
    explicit Bench(Settings settings) : m_settings(std::move(settings))
    {
        std::string scratch = (fs::temp_directory_path() / "movra-bench-XXXXXX").string();
        if (!mkdtemp(scratch.data()))
            Fail("cannot make a scratch directory");
        m_scratch = scratch;
    }
    ~Bench() { fs::remove_all(m_scratch); }

    // scenario: "flood", "alarms" or "idle" (start and stop only). beforeGo runs
    // while the program is idle, after its idle memory is read.
    ProgramRun RunProgram(const std::string &scenario, long count, long bytes,
                          const std::function<void(ChildProcess &)> &beforeGo = {},
                          const std::function<void(ChildProcess &, ProgramRun &)> &afterReport = {})
    {
        const fs::path work = m_scratch / ("run-" + std::to_string(m_runs++));
        fs::create_directories(work);
        {
            std::ofstream config(work / "config.json");
            config << "{\"ip\": \"127.0.0.1\", \"port\": \"1\", \"timeout\": \"100\", \"url\": \"" << m_receiver.Url()
                   << "\"}\n";
        }
        const fs::path go = work / "go";
        const fs::path report = work / "report";
        if (mkfifo(go.c_str(), 0600) != 0)
            Fail("cannot make the go FIFO");

        const int watch = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(watch, work.c_str(), IN_CLOSE_WRITE);

        ChildOptions options;
        options.workingDirectory = work.string();
        options.stdinFromDevNull = true;
        options.mergeStderr = true;
        options.extraEnv = {"LD_PRELOAD=" + m_settings.preload,
                            "MOVRA_BENCH_SCENARIO=" + scenario,
                            "MOVRA_BENCH_COUNT=" + std::to_string(count),
                            "MOVRA_BENCH_BYTES=" + std::to_string(bytes),
                            "MOVRA_BENCH_GO=" + go.string(),
                            "MOVRA_BENCH_REPORT=" + report.string(),
                            "QT_QPA_PLATFORM=offscreen"};
        ChildProcess program;
        ProgramRun run;
        const double start = MonotonicUs();
        if (!program.Start(m_settings.binDir + "/MovraClientDemo", {}, options))
            Fail("cannot start MovraClientDemo: " + program.error());
        if (!WaitForStartLogClosed(watch))
            Fail("the program's start log was not closed within 60 s");
        run.startupMs = (MonotonicUs() - start) / 1e3;
        close(watch);

        std::this_thread::sleep_for(Millis(500)); // shown and painted, then idle
        run.idleHwmKb = static_cast<double>(movrabench::StatusField(program.pid(), "VmHWM"));
        if (m_settings.profile)
            run.idleProfile = movrabench::ResidentByMapping(program.pid());
        run.rssBeforeKb = static_cast<double>(movrabench::StatusField(program.pid(), "VmRSS"));
        if (beforeGo)
            beforeGo(program);

        if (scenario != "idle") {
            const int fd = open(go.c_str(), O_WRONLY);
            if (fd < 0 || write(fd, "g", 1) != 1)
                Fail("cannot start the scenario");
            close(fd);
            // What the program says on its standard error is read meanwhile: a long
            // series of alarms says more than a pipe holds, and a full pipe would stop it.
            const double reportDeadline = MonotonicUs() + 600e6;
            while (!fs::exists(report)) {
                if (MonotonicUs() > reportDeadline || !program.Running())
                    Fail("no report from the double (scenario " + scenario + ")");
                program.ReadLine(Millis(1));
            }
            std::ifstream in(report);
            std::stringstream text;
            text << in.rdbuf();
            run.report = text.str();
            long long connectCpu = 0;
            if (std::sscanf(run.report.c_str(), "connect %lld", &connectCpu) == 1)
                run.startupCpuMs = static_cast<double>(connectCpu) / 1e6;
            if (afterReport)
                afterReport(program, run);
            run.dataLogLines = CountLines(work / ("data_" + movra::DayStamp(std::time(nullptr)) + ".log"));
        }

        program.Signal(SIGTERM);
        if (!program.Wait(Millis(30000)))
            Fail("the program did not end within 30 s of SIGTERM");
        fs::remove_all(work);
        return run;
    }

    // Baseline of start-up: the bare dialog from start to exit; its CPU time in cpuMs.
    double BareStartupMs(double &cpuMs)
    {
        ChildProcess bare;
        ChildOptions options;
        options.stdinFromDevNull = true;
        options.mergeStderr = true;
        options.extraEnv = {"QT_QPA_PLATFORM=offscreen"};
        const double start = MonotonicUs();
        if (!bare.Start(m_settings.binDir + "/movra-bench-bare-dialog", {}, options))
            Fail("cannot start the bare dialog: " + bare.error());
        const auto cpu = bare.WaitForLine([](const std::string &line) { return line.rfind("cpu ", 0) == 0; },
                                          Millis(60000));
        const auto status = bare.Wait(Millis(60000));
        cpuMs = cpu ? std::atof(cpu->c_str() + 4) / 1e6 : 0;
        if (!status || !status->Success())
            Fail("the bare dialog did not end well");
        return (MonotonicUs() - start) / 1e3;
    }

    // Baseline of idle memory: the bare window's peak RSS 500 ms after it is shown.
    double BareIdleHwmKb()
    {
        ChildProcess bare;
        ChildOptions options;
        options.stdinFromDevNull = true;
        options.mergeStderr = true;
        options.extraEnv = {"QT_QPA_PLATFORM=offscreen"};
        if (!bare.Start(m_settings.binDir + "/movra-bench-bare-dialog", {"--stay"}, options))
            Fail("cannot start the bare dialog: " + bare.error());
        if (!bare.WaitForLine("shown", Millis(60000)))
            Fail("the bare dialog was not shown");
        std::this_thread::sleep_for(Millis(500));
        const double hwm = static_cast<double>(movrabench::StatusField(bare.pid(), "VmHWM"));
        if (m_settings.profile)
            m_bareProfile = movrabench::ResidentByMapping(bare.pid());
        bare.Signal(SIGTERM);
        bare.Wait(Millis(30000));
        return hwm;
    }

    // Baseline of intake, the least a message can cost on this disk: per message one
    // open(O_WRONLY|O_APPEND|O_CREAT) of the day file, one write of the message's three
    // log lines (its time line made then, the other two made beforehand), one close.
    // Messages per second; messages per second of this thread's CPU time in cpuRate.
    double BareIntakeRate(long count, long bytes, double &cpuRate)
    {
        const fs::path file = m_scratch / ("bare_" + movra::DayStamp(std::time(nullptr)) + ".log");
        const std::string enter = "\"********** enter CallBack DealJSONData! \"\r\n";
        std::vector<std::string> lines;
        lines.reserve(static_cast<size_t>(count));
        for (long i = 0; i < count; ++i) // the message line as logged: quoted, quotes escaped
            lines.push_back("\"" + std::string(static_cast<size_t>(bytes) + 20, 'x') + "\"\r\n");
        std::string block;
        block.reserve(128 + enter.size() + static_cast<size_t>(bytes) + 32);
        const double start = MonotonicUs();
        const double cpu = ThreadCpuUs();
        for (long i = 0; i < count; ++i) {
            const std::time_t now = std::time(nullptr);
            std::tm local{};
            localtime_r(&now, &local);
            char timeLine[64];
            const size_t length = std::strftime(timeLine, sizeof timeLine, "\"现在时间是%Y年%m月%d日 %X\"\r\n", &local);
            block.assign(timeLine, length);
            block += enter;
            block += lines[static_cast<size_t>(i)];
            const int log = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (log < 0)
                Fail("cannot open the baseline log");
            if (::write(log, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
                Fail("cannot write the baseline log");
            ::close(log);
        }
        const double seconds = (MonotonicUs() - start) / 1e6;
        cpuRate = static_cast<double>(count) / ((ThreadCpuUs() - cpu) / 1e6);
        fs::remove(file);
        return static_cast<double>(count) / seconds;
    }

    // Baseline of the post: what every post does, timed to the body's arrival; the
    // CPU time of each post in cpuUs.
    std::vector<double> BarePostLatenciesUs(long count, std::vector<double> &cpuUs)
    {
        m_receiver.Take();
        const std::string url = m_receiver.Url();
        const std::string body =
            R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器",)"
            R"("time":"2026-12-15 10:00:00","description":"红外探测器报警","seq":0})";
        const fs::path responseFile = m_scratch / "bare_response.txt";
        std::vector<double> starts;
        for (long i = 0; i < count; ++i) {
            starts.push_back(MonotonicUs());
            const double cpu = ThreadCpuUs();
            curl_global_init(CURL_GLOBAL_ALL);
            if (CURL *curl = curl_easy_init()) {
                curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
                curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
                curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
                curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
                curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
                curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteResponse);
                if (FILE *response = movra::OpenRewrittenFile(responseFile.string())) {
                    curl_easy_setopt(curl, CURLOPT_WRITEDATA, response);
                    curl_easy_perform(curl);
                    movra::FinishRewrittenFile(response);
                }
                curl_slist_free_all(headers);
                curl_easy_cleanup(curl);
            }
            curl_global_cleanup();
            cpuUs.push_back(ThreadCpuUs() - cpu);
            std::this_thread::sleep_for(Millis(5));
        }
        return Latencies(starts, m_receiver.Take());
    }

    // The program's latencies from the double's report; the CPU time the process
    // spent on each alarm and its reply in cpuUs, when each was delivered in startsUs.
    std::vector<double> ProgramPostLatenciesUs(const std::string &report, std::vector<double> &cpuUs,
                                               std::vector<double> &startsUs)
    {
        std::istringstream lines(report);
        std::string line;
        while (std::getline(lines, line)) {
            long seq = 0;
            long long delivered = 0;
            long long returned = 0;
            long long cpu = 0;
            if (std::sscanf(line.c_str(), "alarm %ld %lld %lld %lld", &seq, &delivered, &returned, &cpu) == 4) {
                startsUs.push_back(static_cast<double>(delivered) / 1e3);
                cpuUs.push_back(static_cast<double>(cpu) / 1e3);
            }
        }
        return Latencies(startsUs, m_receiver.Take());
    }

    Receiver &receiver() { return m_receiver; }
    // The bare window's resident kB per mapping at its last idle reading (--profile).
    const std::map<std::string, long> &BareProfile() const { return m_bareProfile; }

private:
    static std::vector<double> Latencies(const std::vector<double> &starts, const std::vector<double> &arrivals)
    {
        if (arrivals.size() != starts.size())
            Fail("posts sent " + std::to_string(starts.size()) + ", arrived " + std::to_string(arrivals.size()));
        std::vector<double> out;
        for (size_t i = 0; i < starts.size(); ++i)
            out.push_back(arrivals[i] - starts[i]);
        return out;
    }

    static bool WaitForStartLogClosed(int watch)
    {
        alignas(inotify_event) char buffer[4096];
        const double deadline = MonotonicUs() + 60e6;
        while (MonotonicUs() < deadline) {
            pollfd fd{watch, POLLIN, 0};
            if (poll(&fd, 1, 100) <= 0)
                continue;
            const ssize_t got = read(watch, buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                if (event->len > 0 && std::strncmp(event->name, "start_", 6) == 0)
                    return true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    }

    Settings m_settings;
    fs::path m_scratch;
    Receiver m_receiver;
    int m_runs = 0;
    std::map<std::string, long> m_bareProfile;
};

// Per repetition: the program's figure and its baseline's.
struct Series {
    std::vector<double> program;
    std::vector<double> baseline;
    void Add(double p, double b)
    {
        program.push_back(p);
        baseline.push_back(b);
    }
};

std::vector<double> Ratios(const Series &s)
{
    std::vector<double> out;
    for (size_t i = 0; i < s.program.size(); ++i)
        out.push_back(s.baseline[i] != 0 ? s.program[i] / s.baseline[i] : 0);
    return out;
}

std::string Fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// A thousands-separated whole number.
std::string Whole(double value)
{
    std::string digits = std::to_string(static_cast<long long>(std::llround(value)));
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

void Row(const std::string &figure, const std::string &program, const std::string &baseline,
         const std::vector<double> &compared, const std::string &goal, int decimals, const char *prefix = "",
         const char *unit = "")
{
    const auto [low, high] = std::minmax_element(compared.begin(), compared.end());
    std::printf("| %s | %s | %s | %s%s%s (%s%s–%s%s) | %s |\n", figure.c_str(), program.c_str(), baseline.c_str(),
                prefix, Fixed(Median(compared), decimals).c_str(), unit, prefix, Fixed(*low, decimals).c_str(), prefix,
                Fixed(*high, decimals).c_str(), goal.c_str());
}

// Where the program's idle memory differs from the bare window's: resident kB per
// mapped file, largest difference first; differences under 16 kB are left out. The
// two executables are one row, and so are the heap and the anonymous mappings:
// malloc puts a large block (the window's backing store) in either, depending on
// what was freed before.
void PrintProfile(const std::map<std::string, long> &program, const std::map<std::string, long> &bare)
{
    const auto key = [](const std::string &name) {
        const std::string base = fs::path(name).filename().string();
        if (base == "MovraClientDemo" || base == "movra-bench-bare-dialog")
            return std::string("(the executable)");
        if (name == "[heap]" || name == "[anonymous]")
            return std::string("[heap] and anonymous");
        return name;
    };
    std::map<std::string, std::pair<long, long>> rows;
    long programTotal = 0;
    long bareTotal = 0;
    for (const auto &[name, kb] : program) {
        rows[key(name)].first += kb;
        programTotal += kb;
    }
    for (const auto &[name, kb] : bare) {
        rows[key(name)].second += kb;
        bareTotal += kb;
    }
    std::vector<std::pair<std::string, std::pair<long, long>>> sorted(rows.begin(), rows.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) {
        return std::labs(a.second.first - a.second.second) > std::labs(b.second.first - b.second.second);
    });
    std::printf("\nidle resident memory by mapping, kB (program's first run of the last repetition, "
                "bare window just before it)\n\n| mapping | program | bare | difference |\n|---|---|---|---|\n");
    for (const auto &[name, kb] : sorted)
        if (std::labs(kb.first - kb.second) >= 16)
            std::printf("| %s | %s | %s | %+ld |\n", name.c_str(), Whole(static_cast<double>(kb.first)).c_str(),
                        Whole(static_cast<double>(kb.second)).c_str(), kb.first - kb.second);
    std::printf("| all | %s | %s | %+ld |\n", Whole(static_cast<double>(programTotal)).c_str(),
                Whole(static_cast<double>(bareTotal)).c_str(), programTotal - bareTotal);
}

} // namespace

int main(int argc, char **argv)
{
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto next = [&]() -> long {
            if (i + 1 >= argc)
                Fail(arg + " wants a number");
            return std::atol(argv[++i]);
        };
        if (arg == "--reps")
            settings.reps = static_cast<int>(std::max(1L, next()));
        else if (arg == "--messages")
            settings.messages = std::max(1L, next());
        else if (arg == "--alarms")
            settings.alarms = std::max(1L, next());
        else if (arg == "--profile")
            settings.profile = true;
        else if (arg == "--smoke") { // keeps the code building and running; the figures mean nothing
            settings.reps = 1;
            settings.messages = 200;
            settings.alarms = 3;
            settings.bigCount = 20;
            settings.bigBytes = 4096;
        } else
            Fail("unknown argument " + arg + " (--reps N, --messages N, --alarms N, --smoke, --profile)");
    }
    settings.binDir = fs::canonical("/proc/self/exe").parent_path().string();
    settings.preload = (fs::path(settings.binDir).parent_path() / "lib" / "libmovra-bench-client.so").string();
    if (!fs::exists(settings.preload))
        Fail("the test double is missing: " + settings.preload);

    Bench bench(settings);
    Series startup, startupCpu, idle, intake, intakeCpu, p50, p99, postCpu, big;
    std::map<std::string, long> programProfile;
    std::map<std::string, long> bareProfile;
    for (int rep = 1; rep <= settings.reps; ++rep) {
        std::fprintf(stderr, "repetition %d of %d\n", rep, settings.reps);
        // Start-up and idle memory: baselines next to each program start.
        double bareStartCpu = 0;
        double bareStart = bench.BareStartupMs(bareStartCpu);
        double bareIdle = bench.BareIdleHwmKb();

        // Intake: the bare rate measured while the program is idle, then the flood.
        double bareRate = 0;
        double bareCpuRate = 0;
        const ProgramRun flood =
            bench.RunProgram("flood", settings.messages, settings.bytes, [&](ChildProcess &) {
                bareRate = bench.BareIntakeRate(settings.messages, settings.bytes, bareCpuRate);
            });
        long count = 0;
        long long begin = 0;
        long long end = 0;
        long long cpu = 0;
        const char *floodLine = std::strstr(flood.report.c_str(), "flood ");
        if (!floodLine || std::sscanf(floodLine, "flood %ld %lld %lld %lld", &count, &begin, &end, &cpu) != 4 ||
            end <= begin || cpu <= 0)
            Fail("no flood timings");
        if (flood.dataLogLines != static_cast<size_t>(3 * count))
            Fail("the data log holds " + std::to_string(flood.dataLogLines) + " lines, not " +
                 std::to_string(3 * count));
        intake.Add(static_cast<double>(count) / (static_cast<double>(end - begin) / 1e9), bareRate);
        intakeCpu.Add(static_cast<double>(count) / (static_cast<double>(cpu) / 1e9), bareCpuRate);
        startup.Add(flood.startupMs, bareStart);
        startupCpu.Add(flood.startupCpuMs, bareStartCpu);
        idle.Add(flood.idleHwmKb, bareIdle);
        programProfile = flood.idleProfile;
        bareProfile = bench.BareProfile(); // read just before the flood run

        // Alarm to post: the program's series, then the bare series.
        const ProgramRun alarms = bench.RunProgram("alarms", settings.alarms, 0);
        std::vector<double> programCpu;
        std::vector<double> bareCpu;
        std::vector<double> programStarts;
        const std::vector<double> programLatencies =
            bench.ProgramPostLatenciesUs(alarms.report, programCpu, programStarts);
        const std::vector<double> bareLatencies = bench.BarePostLatenciesUs(settings.alarms, bareCpu);
        if (const char *dump = std::getenv("MOVRA_BENCH_LATENCIES")) {
            // Every latency of the repetition, for a closer look at the tail.
            std::ofstream out(dump, std::ios::app);
            for (size_t i = 0; i < programLatencies.size(); ++i)
                out << "program " << rep << ' ' << i << ' ' << programLatencies[i] << ' '
                    << static_cast<long long>(programStarts[i]) << '\n';
            for (size_t bare = 0; bare < bareLatencies.size(); ++bare)
                out << "bare " << rep << ' ' << bare << ' ' << bareLatencies[bare] << '\n';
        }
        p50.Add(Percentile(programLatencies, 0.5), Percentile(bareLatencies, 0.5));
        p99.Add(Percentile(programLatencies, 0.99), Percentile(bareLatencies, 0.99));
        postCpu.Add(Median(programCpu), Median(bareCpu));
        bareStart = bench.BareStartupMs(bareStartCpu);
        startup.Add(alarms.startupMs, bareStart);
        startupCpu.Add(alarms.startupCpuMs, bareStartCpu);

        // Memory of a full list of big messages: resident growth once the window has them.
        const ProgramRun bigList = bench.RunProgram(
            "flood", settings.bigCount, settings.bigBytes, {}, [&](ChildProcess &program, ProgramRun &run) {
                std::this_thread::sleep_for(Millis(500)); // the window takes the lines in
                run.rssAfterKb = static_cast<double>(movrabench::StatusField(program.pid(), "VmRSS"));
            });
        const double text = static_cast<double>(settings.bigCount * settings.bigBytes) / 1024.0;
        big.Add(bigList.rssAfterKb - bigList.rssBeforeKb, text);
        bareIdle = bench.BareIdleHwmKb();
        idle.Add(bigList.idleHwmKb, bareIdle);
    }

    std::printf("%d repetitions; median of each figure, ratio as the median of the per-repetition ratios "
                "(lowest–highest)\n\n",
                settings.reps);
    std::printf("| figure | program | bare baseline | ratio | goal |\n|---|---|---|---|---|\n");
    Row("intake, " + std::to_string(settings.bytes) + "-byte status messages/s, window shown, listing on",
        Whole(Median(intake.program)), Whole(Median(intake.baseline)) + " (open, one write of 3 lines, close)",
        Ratios(intake), "≥ 0.8", 2);
    Row("the same per CPU second (all threads of the program)", Whole(Median(intakeCpu.program)),
        Whole(Median(intakeCpu.baseline)), Ratios(intakeCpu), "(≥ 0.8)", 2);
    Row("alarm → POST arrival, p50", Whole(Median(p50.program)) + " µs",
        Whole(Median(p50.baseline)) + " µs (libcurl POST, fresh handle, same options)", Ratios(p50), "≤ 1.5", 2);
    Row("alarm → POST arrival, p99", Whole(Median(p99.program)) + " µs", Whole(Median(p99.baseline)) + " µs",
        Ratios(p99), "≤ 2", 2);
    Row("alarm → POST, CPU time per alarm, median", Whole(Median(postCpu.program)) + " µs",
        Whole(Median(postCpu.baseline)) + " µs", Ratios(postCpu), "(≤ 1.5)", 2);
    Row("start-up to the start log closed", Fixed(Median(startup.program), 1) + " ms",
        Fixed(Median(startup.baseline), 1) + " ms (the same window in bare Qt, start to exit)", Ratios(startup),
        "≤ 1.3", 2);
    Row("the same in CPU time", Fixed(Median(startupCpu.program), 1) + " ms",
        Fixed(Median(startupCpu.baseline), 1) + " ms", Ratios(startupCpu), "(≤ 1.3)", 2);
    Row("peak RSS idle", Fixed(Median(idle.program) / 1024.0, 1) + " MB",
        Fixed(Median(idle.baseline) / 1024.0, 1) + " MB (the same window in bare Qt)", Ratios(idle), "≤ 1.15", 2);
    Row("RSS added by " + Whole(static_cast<double>(settings.bigCount)) + " listed " +
            std::to_string(settings.bigBytes / 1024) + " KB messages",
        Fixed(Median(big.program) / 1024.0, 1) + " MB", Fixed(Median(big.baseline) / 1024.0, 1) + " MB of text",
        Ratios(big), "≤ 1.5", 2);
    if (settings.profile)
        PrintProfile(programProfile, bareProfile);
    return 0;
}
