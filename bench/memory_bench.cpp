// movra-bench-memory: the program's resident memory while the host sends the largest
// messages, or ordinary traffic. The real program (--headless, so the window and its
// list exist on the offscreen platform), library, host simulator and HTTP sink run on
// loopback in a scratch directory, as in the end-to-end tests.
//
//   movra-bench-memory [--messages N] [--size BYTES]   N messages of BYTES each
//   movra-bench-memory --realistic [--messages N]      N status messages and N/100 alarms
//
// Prints the program's peak (VmHWM) and final (VmRSS) resident memory. The data log
// of huge messages grows by about N x BYTES; the driver removes it whenever it passes
// 1 GB so the disk does not fill up (the program opens it afresh for every message).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/procfs.h"
#include "e2e/system.h"

namespace {

using namespace std::chrono_literals;

} // namespace

int main(int argc, char **argv)
{
    long messages = 1025;
    long size = 16L * 1024 * 1024;
    bool realistic = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--messages") == 0 && i + 1 < argc)
            messages = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--size") == 0 && i + 1 < argc)
            size = std::atol(argv[++i]);
        else if (std::strcmp(argv[i], "--realistic") == 0)
            realistic = true;
        else {
            std::fprintf(stderr, "usage: %s [--messages N] [--size BYTES] [--realistic]\n", argv[0]);
            return 2;
        }
    }
    if (!std::getenv("MOVRA_BIN_DIR")) {
        const std::string self = std::filesystem::canonical("/proc/self/exe").parent_path().string();
        setenv("MOVRA_BIN_DIR", self.c_str(), 1);
    }

    e2e::RunningSystem system;
    if (!system.Start()) {
        std::fprintf(stderr, "could not start the system:%s\n", system.Diagnostics().c_str());
        return 1;
    }
    const pid_t pid = system.program().pid();
    const std::filesystem::path dataLog = system.dir().file("data_" + e2e::Today() + ".log");
    std::printf("started: VmRSS %ld KiB\n", movrabench::StatusField(pid, "VmRSS"));

    const auto started = std::chrono::steady_clock::now();
    long alarms = 0;
    if (realistic) {
        // Status traffic with an alarm (request, device information, post) every 100th.
        for (long sent = 0; sent < messages; sent += 100) {
            system.host().WriteLine("@flood 99");
            system.host().WriteLine("@alarm 2 6");
            ++alarms;
        }
    } else {
        system.host().WriteLine("@big " + std::to_string(messages) + " " + std::to_string(size));
    }
    long posts = 0;
    long peakSeen = 0;
    auto sample = [&] {
        std::error_code ec;
        if (std::filesystem::file_size(dataLog, ec) > (1L << 30))
            std::filesystem::remove(dataLog, ec);
        peakSeen = std::max(peakSeen, movrabench::StatusField(pid, "VmRSS"));
        if (!system.program().Running()) {
            std::fprintf(stderr, "the program ended:%s\n", system.program().Transcript().c_str());
            std::exit(1);
        }
    };
    // Commands given while @big is under way go out between its messages: the last
    // alarm waits until the host has sent them all.
    if (!realistic) {
        const std::string done = "big sent " + std::to_string(messages);
        while (!system.host().WaitForLine(done, 200ms))
            sample();
    }
    // The last post proves every message before it was handled.
    system.host().WriteLine("@alarm 3 9");
    ++alarms;
    while (posts < alarms) {
        if (system.sink().ReadLine(200ms))
            ++posts;
        sample();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %ld messages%s, %ld posts, %.1f s\n", realistic ? "realistic" : "huge", messages,
                realistic ? "" : (" of " + std::to_string(size) + " bytes").c_str(), posts, seconds);
    std::printf("VmHWM (peak) %ld KiB = %.0f MB; VmRSS now %ld KiB; highest VmRSS sampled %ld KiB\n",
                movrabench::StatusField(pid, "VmHWM"), movrabench::StatusField(pid, "VmHWM") * 1024.0 / 1e6,
                movrabench::StatusField(pid, "VmRSS"), peakSeen);
    return 0;
}
