// movra-bench-intake [--messages N] [--bytes N]
//
// Floods N messages (default 20,000, each of at least --bytes bytes, default 250)
// through the data callback, as the library's thread would deliver them, with the
// main window shown (offscreen) and the prompt box checked, and prints the rate
// next to the cost of the data log alone:
//   bare o+a+c        per message fopen the day file, fwrite the three lines
//                     formatted beforehand, fclose: the file system's own cost
//   append only       the message's data-log lines made by the program's log-line
//                     writer and appended to an open day file
//   open+append+close the same with the file opened and closed around each message,
//                     as the dispatcher does for every message
//   intake, unchecked OnClientData with the box unchecked (nothing listed)
//   intake, checked   OnClientData with the box checked (every message listed)
// and how long the shown list took to catch up after the last message.
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QApplication>
#include <QMetaObject>

#include "bench/options.h"
#include "hostlink/hostlibrary.h"
#include "logging/dayfile.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "shell/movraclientdemodlg.h"
#include "support/fakeclient.h"
#include "support/modalrun.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

// CPU seconds of the calling thread and of the whole process.
double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double ProcessCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Wall time of a flood and where its CPU went: the delivering thread, everything else.
struct Flood {
    Clock::duration elapsed{};
    double callbackCpu = 0;
    double otherCpu = 0;
};

Flood RunFlood(const std::vector<std::string> &messages)
{
    Flood flood;
    const double process = ProcessCpu();
    const double thread = ThreadCpu();
    const auto start = Clock::now();
    for (const std::string &text : messages)
        movra::hostlibrary::Deliver(text.c_str(), 0);
    flood.elapsed = Clock::now() - start;
    flood.callbackCpu = ThreadCpu() - thread;
    flood.otherCpu = ProcessCpu() - process - flood.callbackCpu;
    return flood;
}

void ReportFlood(const char *name, int count, const Flood &flood)
{
    std::printf("%-22s %8d msgs %9.3f s %12.0f msgs/s %9.2f us/msg"
                "   cpu: callback thread %.2f us/msg, window thread %.2f us/msg\n",
                name, count, Seconds(flood.elapsed), count / Seconds(flood.elapsed),
                Seconds(flood.elapsed) * 1e6 / count, flood.callbackCpu * 1e6 / count, flood.otherCpu * 1e6 / count);
}

// Status messages as the host sends them between alarms; not routed further.
// Padded to `bytes` when they are shorter.
std::vector<std::string> MakeMessages(int count, size_t bytes)
{
    std::vector<std::string> messages;
    messages.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        std::string text = R"({"message":"status","connect":1,"partcode":)" + std::to_string(i % 8 + 1) +
                           R"(,"state":"布防","description":"办公区已布防","seq":)" + std::to_string(i) + R"(,"pad":")";
        if (text.size() + 2 < bytes)
            text.append(bytes - text.size() - 2, 'x');
        messages.push_back(text + "\"}");
    }
    return messages;
}

void Report(const char *name, int count, Clock::duration elapsed)
{
    const double seconds = Seconds(elapsed);
    std::printf("%-22s %8d msgs %9.3f s %12.0f msgs/s %9.2f us/msg\n", name, count, seconds, count / seconds,
                seconds * 1e6 / count);
}

// The floor under the data log: the lines are made beforehand, only the file work
// of every message is timed.
Clock::duration BareOpenAppendClose(const std::vector<std::string> &messages)
{
    movra::LogLineWriter writer;
    std::vector<std::string> lines;
    lines.reserve(messages.size());
    for (const std::string &text : messages)
        lines.push_back(writer.Write(text.c_str()));
    const std::string header = writer.Write("********** enter CallBack DealJSONData! ");
    const std::string timeLine = writer.Write(movra::TimeLine(movra::Now()).c_str());
    const std::string name = "bare_" + movra::DayStamp(movra::Now()) + ".log";
    const auto start = Clock::now();
    for (const std::string &line : lines) {
        FILE *file = std::fopen(name.c_str(), "ab");
        if (!file)
            break;
        std::fwrite(timeLine.data(), 1, timeLine.size(), file);
        std::fwrite(header.data(), 1, header.size(), file);
        std::fwrite(line.data(), 1, line.size(), file);
        std::fclose(file);
    }
    return Clock::now() - start;
}

Clock::duration AppendOnly(const std::vector<std::string> &messages)
{
    movra::DayFile log;
    movra::LogLineWriter writer;
    const auto start = Clock::now();
    const std::time_t when = movra::Now();
    log.Open("bare_", ".log", when);
    for (const std::string &text : messages) {
        LogLine(log, writer, movra::TimeLine(when));
        LogLine(log, writer, "********** enter CallBack DealJSONData! ");
        LogLine(log, writer, text);
    }
    log.Close();
    return Clock::now() - start;
}

Clock::duration OpenAppendClose(const std::vector<std::string> &messages)
{
    movra::DayFile log;
    movra::LogLineWriter writer;
    const auto start = Clock::now();
    for (const std::string &text : messages) {
        const std::time_t when = movra::Now();
        log.Open("bare_", ".log", when);
        LogLine(log, writer, movra::TimeLine(when));
        LogLine(log, writer, "********** enter CallBack DealJSONData! ");
        LogLine(log, writer, text);
        log.Close();
    }
    return Clock::now() - start;
}

// Runs `work` on the window's thread and waits for it.
void OnWindowThread(QObject *context, const std::function<void()> &work)
{
    QMetaObject::invokeMethod(context, work, Qt::BlockingQueuedConnection);
}

} // namespace

int main(int argc, char **argv)
{
    const int count = movrabench::PositiveOption(argc, argv, "--messages", 20000);
    const size_t bytes = static_cast<size_t>(movrabench::PositiveOption(argc, argv, "--bytes", 250));
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    // Everything the program writes goes to a scratch directory.
    std::string scratch = (std::filesystem::temp_directory_path() / "movra-bench-XXXXXX").string();
    if (!mkdtemp(scratch.data()))
        return 1;
    const std::filesystem::path previous = std::filesystem::current_path();
    std::filesystem::current_path(scratch);

    const std::vector<std::string> messages = MakeMessages(count, bytes);
    std::printf("%d status messages of %zu bytes; window offscreen\n", count, messages.front().size());
    Report("bare o+a+c", count, BareOpenAppendClose(messages));
    Report("append only", count, AppendOnly(messages));
    Report("open+append+close", count, OpenAppendClose(messages));

    QApplication app(argc, argv);
    movra::CMovraClientDemoDlg dlg;
    Flood unchecked;
    Flood checked;
    Clock::duration catchUp{};
    int listed = 0;
    movratest::RunModal(dlg, [&] {
        movratest::RunOffWindowThread([&] {
            OnWindowThread(&app, [&] { dlg.m_checkShowPrompt.SetCheck(0); });
            unchecked = RunFlood(messages);

            OnWindowThread(&app, [&] { dlg.m_checkShowPrompt.SetCheck(1); });
            checked = RunFlood(messages);

            // The shown list catches up at the window's own pace.
            const auto end = Clock::now();
            for (;;) {
                bool caughtUp = false;
                OnWindowThread(&app, [&] {
                    listed = dlg.m_pListEvents->Model()->LineCount();
                    caughtUp = listed == dlg.m_pListEvents->GetCount();
                });
                if (caughtUp)
                    break;
            }
            catchUp = Clock::now() - end;
        });
    });

    ReportFlood("intake, unchecked", count, unchecked);
    ReportFlood("intake, checked", count, checked);
    std::printf("shown list caught up %.1f ms after the last message (%d lines shown)\n", Seconds(catchUp) * 1e3,
                listed);

    std::filesystem::current_path(previous);
    std::filesystem::remove_all(scratch);
    return 0;
}
