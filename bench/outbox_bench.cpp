// movra-bench-outbox: the program's CPU time to drain an outbox left by an earlier
// run. N alarm files wait in outbox/ when the real program (--headless, "retry":
// "on"), library, host simulator and HTTP sink start on loopback in a scratch
// directory, as in the end-to-end tests; the sink answers 200 at once.
//
//   movra-bench-outbox [--files 0,1000,4000] [--rounds 1]
//
// Per run: the program's CPU time (user + system, every thread, from /proc) when it
// is connected and when the sink has every alarm and the program said "0 alarms
// waiting", and the wall time from start to drained. The run with 0 files is the
// start-up alone, to subtract.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "e2e/system.h"

namespace {

using namespace std::chrono_literals;

// User plus system CPU seconds of a process, all its threads.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t end = text.rfind(')');
    if (end == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(end + 2)); // from field 3, the state
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14)
            utime = std::stoull(field);
        else if (number == 15)
            stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What an earlier run leaves: one file per alarm, named by its id, holding its body.
void FillOutbox(const std::filesystem::path &outbox, long files)
{
    std::filesystem::create_directories(outbox);
    for (long seq = 0; seq < files; ++seq) {
        char id[40];
        std::snprintf(id, sizeof id, "20260101T%02ld%02ld%02ld.%06ldZ", seq / 3600 % 24, seq / 60 % 60, seq % 60,
                      seq);
        std::ofstream(outbox / id, std::ios::binary)
            << u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","seq":)"
            << seq << "}";
    }
}

struct Run {
    double cpuConnected = 0;
    double cpuDrained = 0;
    double wallSeconds = 0;
};

bool DrainOnce(long files, Run &run)
{
    e2e::SystemOptions options;
    options.configMembers = R"(,"retry":"on")";
    e2e::RunningSystem system(options);
    FillOutbox(system.dir().file("outbox"), files);
    const auto started = std::chrono::steady_clock::now();
    if (!system.Start()) {
        std::fprintf(stderr, "could not start the system:%s\n", system.Diagnostics().c_str());
        return false;
    }
    const pid_t pid = system.program().pid();
    run.cpuConnected = CpuSeconds(pid);

    // Both pipes are read all along, so neither child ever waits on a full one.
    long delivered = 0;
    bool saidEmpty = files == 0;
    const auto deadline = std::chrono::steady_clock::now() + 30min;
    while (delivered < files || !saidEmpty) {
        while (delivered < files && system.sink().ReadLine(0ms))
            ++delivered;
        if (const auto line = system.program().ReadLine(20ms))
            saidEmpty = saidEmpty || (line->find(" delivered (HTTP 200)") != std::string::npos &&
                                          line->find("; 0 alarms waiting") != std::string::npos);
        if (!system.program().Running() || std::chrono::steady_clock::now() > deadline) {
            std::fprintf(stderr, "not drained (%ld of %ld):%s\n", delivered, files, system.Diagnostics().c_str());
            return false;
        }
    }
    run.cpuDrained = CpuSeconds(pid);
    run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<long> sizes = {0, 1000, 4000};
    long rounds = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--files") == 0 && i + 1 < argc) {
            sizes.clear();
            std::istringstream list(argv[++i]);
            for (std::string item; std::getline(list, item, ',');)
                sizes.push_back(std::atol(item.c_str()));
        } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            rounds = std::atol(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: %s [--files N,N,...] [--rounds N]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("MOVRA_BIN_DIR")) {
        const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
        setenv("MOVRA_BIN_DIR", self.c_str(), 1);
    }

    std::printf("%8s  %5s  %14s  %12s  %10s\n", "files", "round", "CPU connected", "CPU drained", "wall");
    for (long round = 1; round <= rounds; ++round) {
        for (const long files : sizes) {
            Run run;
            if (!DrainOnce(files, run))
                return 1;
            std::printf("%8ld  %5ld  %12.2f s  %10.2f s  %8.2f s\n", files, round, run.cpuConnected, run.cpuDrained,
                        run.wallSeconds);
            std::fflush(stdout);
        }
    }
    return 0;
}
