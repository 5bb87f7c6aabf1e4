// The library's test double as a library to preload under MovraClientDemo for the
// whole-program benchmarks. Once the program has connected and the driver says go,
// it plays one scenario from a thread of its own, as the library's reader thread
// delivers messages, and writes what it timed to a report file:
//   MOVRA_BENCH_SCENARIO  flood: MOVRA_BENCH_COUNT status messages of MOVRA_BENCH_BYTES
//                         bytes, back to back
//                         ("flood COUNT START_NS END_NS CPU_NS")
//                         alarms: MOVRA_BENCH_COUNT alarms, each followed by the
//                         area-information reply it asks for, 5 ms apart
//                         ("alarm SEQ DELIVERED_NS RETURNED_NS CPU_NS" per alarm)
//                         and in every scenario the process's CPU time when the
//                         program connected during its start-up ("connect CPU_NS")
//   MOVRA_BENCH_GO        a FIFO; the scenario starts when one byte arrives on it
//   MOVRA_BENCH_REPORT    the report, renamed into place when it is complete
// Times are CLOCK_MONOTONIC, the same clock the driver reads; CPU_NS is the CPU time
// of the whole process (every thread) over the timed span.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "support/fakeclient.h"

namespace {

long long MonotonicNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

long long ProcessCpuNs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

std::atomic<long long> g_connectCpu{0};

std::string Env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

long EnvNumber(const char *name, long fallback)
{
    const std::string value = Env(name);
    return value.empty() ? fallback : std::atol(value.c_str());
}

// A status message of exactly `bytes` bytes (when that is more than its fields):
// neither an alarm nor a device-information reply, so it is logged and listed only.
void FillStatus(std::string &text, long seq, size_t bytes)
{
    text = R"({"message":"status","connect":1,"partcode":)" + std::to_string(seq % 8 + 1) +
           R"(,"state":"布防","description":"办公区已布防","seq":)" + std::to_string(seq) + R"(,"pad":")";
    const size_t tail = 2; // closing quote and brace
    if (text.size() + tail < bytes)
        text.append(bytes - text.size() - tail, 'x');
    text += "\"}";
}

std::string Alarm(long seq)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,)"
           R"("time":"2026-12-15 10:00:00","description":"红外探测器报警","seq":)" +
           std::to_string(seq) + "}";
}

const char *const kAreaReply =
    R"({"message":"设备信息","connect":1,"基本分区":[)"
    R"({"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"1","zoneName":"前门"},{"zoneNo":"2","zoneName":"后窗"}]},)"
    R"({"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"5","zoneName":"卷帘门"},{"zoneNo":"6","zoneName":"红外探测器"}]}]})";

std::atomic<bool> g_replyDue{false};

void Flood(std::string &report)
{
    const long count = EnvNumber("MOVRA_BENCH_COUNT", 20000);
    const auto bytes = static_cast<size_t>(EnvNumber("MOVRA_BENCH_BYTES", 250));
    movratest::FakeClient &client = movratest::FakeClient::Instance();
    std::string text; // one buffer: the double adds no memory of its own per message
    text.reserve(bytes + 128);
    const long long cpu = ProcessCpuNs();
    const long long start = MonotonicNs();
    for (long i = 0; i < count; ++i) {
        FillStatus(text, i, bytes);
        client.Deliver(text);
    }
    const long long end = MonotonicNs();
    report += "flood " + std::to_string(count) + " " + std::to_string(start) + " " + std::to_string(end) + " " +
              std::to_string(ProcessCpuNs() - cpu) + "\n";
}

void Alarms(std::string &report)
{
    const long count = EnvNumber("MOVRA_BENCH_COUNT", 200);
    movratest::FakeClient &client = movratest::FakeClient::Instance();
    for (long i = 0; i < count; ++i) {
        const std::string alarm = Alarm(i);
        g_replyDue = false;
        const long long cpu = ProcessCpuNs();
        const long long delivered = MonotonicNs();
        client.Deliver(alarm);
        // The reply comes as a message of its own after the request's call returned.
        if (g_replyDue.exchange(false))
            client.Deliver(kAreaReply);
        const long long returned = MonotonicNs();
        report += "alarm " + std::to_string(i) + " " + std::to_string(delivered) + " " + std::to_string(returned) +
                  " " + std::to_string(ProcessCpuNs() - cpu) + "\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void PlayScenario()
{
    const std::string go = Env("MOVRA_BENCH_GO");
    const int fd = open(go.c_str(), O_RDONLY);
    if (fd < 0)
        return;
    char byte = 0;
    const bool started = read(fd, &byte, 1) == 1;
    close(fd);
    if (!started)
        return;

    std::string report = "connect " + std::to_string(g_connectCpu.load()) + "\n";
    const std::string scenario = Env("MOVRA_BENCH_SCENARIO");
    if (scenario == "flood")
        Flood(report);
    else if (scenario == "alarms")
        Alarms(report);

    const std::string path = Env("MOVRA_BENCH_REPORT");
    const std::string partial = path + ".part";
    if (FILE *file = std::fopen(partial.c_str(), "wb")) {
        std::fwrite(report.data(), 1, report.size(), file);
        std::fclose(file);
        std::rename(partial.c_str(), path.c_str());
    }
}

// Set up when the library is loaded: the scenario starts with the first connect.
struct Scenario {
    Scenario()
    {
        movratest::FakeClient &client = movratest::FakeClient::Instance();
        client.onConnect = [] {
            g_connectCpu = ProcessCpuNs();
            static std::atomic<bool> started{false};
            if (!Env("MOVRA_BENCH_GO").empty() && !started.exchange(true))
                std::thread(PlayScenario).detach();
        };
        client.onAreaInfo = [](int) { g_replyDue = true; };
    }
} g_scenario;

} // namespace
