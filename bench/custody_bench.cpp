// movra-bench-custody [--alarms N] [--reps R]
//
// A burst of N alarms (default 1,000) delivered back to back through the data
// callback with retries on, as the library's thread delivers a host's numbered
// messages: how many alarms per second are taken into custody, counted until the
// library has been told to acknowledge the last one (so every one is on disk).
// The library is the test double, which can defer its acknowledgements; the
// alarms wait for their names (no reply comes), so no post is in the figure.
//
// Next to it, measured in the same repetition on the same disk, what keeping an
// alarm durably costs done the plain way:
//   fdatasync each   per alarm one journal record written and fdatasync'ed
//   outbox file each per alarm one file written, fsync'ed, renamed, the directory
//                    fsync'ed (how the outbox keeps a failed post)
// The goal is 2,000 alarms/s; the ratio against "fdatasync each" shows what the
// group commit buys.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>

#include "bench/options.h"
#include "forwarding/custody/custody.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/outbox/outboxstore.h"
#include "forwarding/poster.h"
#include "hostlink/hostlibrary.h"
#include "forwarding/alarmchain.h"
#include "support/fakeclient.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Alarm(long n)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,)"
           R"("time":"2026-12-15 10:00:00","description":"红外探测器报警","n":)" +
           std::to_string(n) + "}";
}

double PerSecond(long count, Clock::duration elapsed)
{
    return count / std::chrono::duration<double>(elapsed).count();
}

// The program: alarms into custody until the last is acknowledged.
double Burst(long count)
{
    movratest::TempDir dir;
    movratest::FakeClient::Instance().Reset();
    movra::AlarmChain chain;
    movratest::Inside(chain).m_strUrl = "http://127.0.0.1:1/alarm";
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>("outbox", movratest::Inside(chain).m_strUrl, [](movra::JournalPriority, const std::string &) {});
    movratest::Inside(chain).StartCustody();
    movra::hostlibrary::Attach(&chain);

    const std::vector<std::string> alarms = [count] {
        std::vector<std::string> texts;
        for (long n = 0; n < count; ++n)
            texts.push_back(Alarm(n));
        return texts;
    }();
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n)
        movratest::FakeClient::Instance().DeliverFrom(alarms[static_cast<std::size_t>(n)], 1,
                                                     static_cast<unsigned long long>(n + 1));
    const auto acknowledgedAll = [count] {
        const auto acks = movratest::FakeClient::Instance().Acks();
        return !acks.empty() && acks.back().second == static_cast<unsigned long long>(count);
    };
    while (!acknowledgedAll())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto elapsed = Clock::now() - start;

    tarq_zavik_client_uninit();
    movra::hostlibrary::Forget(&chain);
    movratest::Inside(chain).StopCustody();
    movratest::Inside(chain).m_outbox.reset();
    return PerSecond(count, elapsed);
}

// Baseline: one record written and fdatasync'ed per alarm, in a preallocated file.
double SyncEach(long count)
{
    movratest::TempDir dir;
    const int fd = ::open("journal", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const std::string record = "MVJ1....." + Alarm(0);
    (void)::fallocate(fd, 0, 0, static_cast<off_t>(record.size() * static_cast<std::size_t>(count) + 4096));
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n) {
        (void)!::pwrite(fd, record.data(), record.size(), static_cast<off_t>(record.size() * static_cast<std::size_t>(n)));
        ::fdatasync(fd);
    }
    const auto elapsed = Clock::now() - start;
    ::close(fd);
    return PerSecond(count, elapsed);
}

// Baseline: the outbox's way, a file per alarm.
double FileEach(long count)
{
    movratest::TempDir dir;
    movra::OutboxStore store("outbox");
    const auto start = Clock::now();
    for (long n = 0; n < count; ++n) {
        std::string id;
        store.Keep(Alarm(n), id);
    }
    return PerSecond(count, Clock::now() - start);
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    const long alarms = movrabench::PositiveOption(argc, argv, "--alarms", 1000);
    const int reps = movrabench::PositiveOption(argc, argv, "--reps", 5);
    QApplication application(argc, argv);

    std::vector<double> burst;
    std::vector<double> syncEach;
    std::vector<double> fileEach;
    std::vector<double> ratio;
    for (int rep = 0; rep < reps; ++rep) {
        // Alternate the order so a disk that speeds up or slows down favours neither.
        if (rep % 2 == 0) {
            burst.push_back(Burst(alarms));
            syncEach.push_back(SyncEach(std::min(alarms, 500L)));
        } else {
            syncEach.push_back(SyncEach(std::min(alarms, 500L)));
            burst.push_back(Burst(alarms));
        }
        fileEach.push_back(FileEach(std::min(alarms, 300L)));
        ratio.push_back(burst.back() / syncEach.back());
        std::printf("rep %d: custody %.0f alarms/s, fdatasync each %.0f/s, outbox file each %.0f/s\n", rep + 1,
                    burst.back(), syncEach.back(), fileEach.back());
    }
    std::printf("custody burst of %ld alarms, median of %d: %.0f alarms/s (goal >= 2000: %.2f of it); "
                "fdatasync each %.0f/s; outbox file each %.0f/s; custody / fdatasync each %.2f (%.2f-%.2f)\n",
                alarms, reps, Median(burst), Median(burst) / 2000.0, Median(syncEach), Median(fileEach),
                Median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    return 0;
}
