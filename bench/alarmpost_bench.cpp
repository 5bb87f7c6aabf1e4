// movra-bench-alarmpost [--alarms N] [--rounds R]
//
// Alarms through the whole chain with the service up, retries off and on in turn:
// each alarm goes into the data callback as the library's thread delivers it, the
// area request is answered at once with the device information (as a host on a
// fast link does), the names are looked up, the forward record written and the
// alarm posted to an HTTP service in this process. Prints per run
//   intake            alarms per second through the callback, post included
//   CPU/alarm         CPU time of the delivering thread per alarm
//   alarm-to-post     from the alarm entering the callback to its body arriving at
//                     the service: median and 99th percentile
// R rounds (default 3) of off then on, N alarms each (default 2,000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>

#include <httplib.h>

#include "bench/options.h"
#include "forwarding/outbox/outbox.h"
#include "hostlink/hostlibrary.h"
#include "shell/movraclientdemodlg.h"
#include "support/fakeclient.h"
#include "support/modalrun.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kDeviceInfo[] = R"({"message":"设备信息","connect":1,"键盘分区":[],"基本分区":[)"
                           R"({"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":"红外探测器"}]}]})";

// The service: answers 200 and notes when each alarm's body arrived.
class Service {
public:
    Service()
    {
        m_server.Post(R"(.*)", [this](const httplib::Request &request, httplib::Response &response) {
            const auto now = Clock::now();
            const std::size_t at = request.body.rfind("\"seq\":");
            if (at != std::string::npos) {
                const std::size_t seq = std::strtoul(request.body.c_str() + at + 6, nullptr, 10);
                std::lock_guard<std::mutex> lock(m_mutex);
                if (seq < m_arrived.size())
                    m_arrived[seq] = now;
            }
            response.set_content("ok", "text/plain");
        });
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::yield();
    }
    ~Service()
    {
        m_server.stop();
        m_thread.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/alarm"; }
    void Expect(std::size_t count)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_arrived.assign(count, Clock::time_point{});
    }
    std::vector<Clock::time_point> Arrived()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_arrived;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    std::vector<Clock::time_point> m_arrived;
};

double ThreadCpu()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Run {
    double alarmsPerSecond = 0;
    double cpuUsPerAlarm = 0; // of the delivering thread: what a loaded machine does not inflate
    double medianMs = 0;
    double p99Ms = 0;
    std::size_t delivered = 0;
};

Run Flood(Service &service, int count)
{
    std::vector<std::string> alarms;
    for (int i = 0; i < count; ++i)
        alarms.push_back(R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"seq":)" +
                         std::to_string(i) + "}");
    std::vector<Clock::time_point> sent(static_cast<std::size_t>(count));
    service.Expect(sent.size());

    const double cpu = ThreadCpu();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        sent[static_cast<std::size_t>(i)] = Clock::now();
        movra::hostlibrary::Deliver(alarms[static_cast<std::size_t>(i)].c_str(), 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    Run run;
    run.cpuUsPerAlarm = (ThreadCpu() - cpu) * 1e6 / count;
    run.alarmsPerSecond = count / seconds;
    std::vector<double> latencies;
    const std::vector<Clock::time_point> arrived = service.Arrived();
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (arrived[i] != Clock::time_point{})
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived[i] - sent[i]).count());
    run.delivered = latencies.size();
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        run.medianMs = latencies[latencies.size() / 2];
        run.p99Ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    return run;
}

void Print(const char *retry, int count, const Run &run)
{
    std::printf("retry %-3s %6d alarms %8.0f alarms/s %7.1f us CPU/alarm   alarm-to-post median %.3f ms, "
                "p99 %.3f ms   %zu posted\n",
                retry, count, run.alarmsPerSecond, run.cpuUsPerAlarm, run.medianMs, run.p99Ms, run.delivered);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    const int count = movrabench::PositiveOption(argc, argv, "--alarms", 2000);
    const int rounds = movrabench::PositiveOption(argc, argv, "--rounds", 3);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    const movratest::TempDir scratch; // everything the program writes goes here

    Service service;
    movratest::FakeClient::Instance().onAreaInfo = [](int) {
        movratest::FakeClient::Instance().Deliver(kDeviceInfo); // handled right after the alarm
    };

    QApplication app(argc, argv);
    movra::CMovraClientDemoDlg dlg;
    movratest::RunModal(dlg, [&] {
        movratest::RunOffWindowThread([&] {
            movratest::Inside(dlg.m_chain).m_strUrl = service.url();
            Flood(service, 200); // warm up: files, connections, caches
            // The order alternates between rounds, so a machine that gets busier
            // during the run does not favour one side.
            const auto floodWithRetries = [&] {
                movratest::Inside(dlg.m_chain).m_outbox = movra::StartOutboxWhenOn("on", movratest::Inside(dlg.m_chain).m_strUrl, [&dlg](const movra::OutboxStatus &o) {
                    dlg.m_chain.Status().RetriesChanged(movra::RetriesFacts(o));
                });
                Print("on", count, Flood(service, count));
                movratest::Inside(dlg.m_chain).m_outbox.reset();
            };
            for (int round = 0; round < rounds; ++round) {
                if (round % 2 == 1)
                    floodWithRetries();
                Print("off", count, Flood(service, count));
                if (round % 2 == 0)
                    floodWithRetries();
            }
        });
    });
    return 0;
}
