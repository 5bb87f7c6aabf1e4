// movra-chaos: alarms at a steady rate through the real program ("retry": "on"),
// library, host simulator and HTTP sink while, every few seconds, something goes
// wrong: the program is killed (SIGKILL) and started again, the host drops the link,
// the host is restarted, the service goes down, comes up, turns slow (3.5 s) or
// answers 500. At the end, with everything up, every alarm the host sent must have
// reached the service at least once with its area and zone names, and every repeat
// must carry the same alarm id.
//
//   movra-chaos [--seconds N | --minutes N] [--rate PER_SECOND] [--every SECONDS] [--seed N]
//
// Exit status 0 when nothing was lost and no repeat changed its id, 1 otherwise,
// 2 for a wrong command line. The last lines say what happened and the figures.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/system.h"

namespace {

using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Options {
    std::chrono::seconds length{60};
    double rate = 5;                    // alarms per second
    std::chrono::milliseconds every{3000}; // between faults
    unsigned seed = 0;                  // 0: from the clock
};

bool ParseOptions(int argc, char **argv, Options &options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        char *end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        if (*end != '\0' || number <= 0)
            return false;
        if (name == "--seconds")
            options.length = std::chrono::seconds(static_cast<long long>(number));
        else if (name == "--minutes")
            options.length = std::chrono::seconds(static_cast<long long>(number * 60));
        else if (name == "--rate")
            options.rate = number;
        else if (name == "--every")
            options.every = std::chrono::milliseconds(static_cast<long long>(number * 1000));
        else if (name == "--seed")
            options.seed = static_cast<unsigned>(number);
        else
            return false;
    }
    return true;
}

std::string Alarm(long n)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"n":)" + std::to_string(n) + "}";
}

const std::string kNamedPrefix =
    u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","n":)";

// What reached the service: per alarm number, the ids it came with and whether
// one of its bodies carried the names.
struct Arrivals {
    std::map<long, std::set<std::string>> ids;
    std::set<long> named;
    std::size_t records = 0;
};

Arrivals ReadArrivals(const std::string &path)
{
    Arrivals arrivals;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const std::size_t tab = line.find('\t');
        const std::size_t at = line.rfind("\"n\":");
        if (tab == std::string::npos || at == std::string::npos)
            continue;
        ++arrivals.records;
        const long n = std::strtol(line.c_str() + at + 4, nullptr, 10);
        arrivals.ids[n].insert(line.substr(0, tab));
        if (line.compare(tab + 1, kNamedPrefix.size(), kNamedPrefix) == 0)
            arrivals.named.insert(n);
    }
    return arrivals;
}

enum class Fault { KillProgram, DropLink, RestartHost, SinkDown, SinkUp, SinkSlow, Sink500 };
const char *const kFaultNames[] = {"program killed", "link dropped", "host restarted", "service down",
                                   "service up",     "service slow", "service 500"};

class Chaos {
public:
    explicit Chaos(const Options &options) : m_options(options), m_system(Make()) {}

    int Run()
    {
        if (!m_system.Start()) {
            std::fprintf(stderr, "movra-chaos: cannot start the system%s\n", m_system.Diagnostics().c_str());
            return 1;
        }
        std::mt19937 random(m_options.seed ? m_options.seed
                                           : static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        const auto start = m_start = Clock::now();
        const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_options.rate));
        auto nextAlarm = start;
        auto nextFault = start + m_options.every;
        while (Clock::now() - start < m_options.length) {
            Drain();
            if (Clock::now() >= nextAlarm) {
                SendAlarm();
                nextAlarm += gap;
            }
            if (Clock::now() >= nextFault) {
                Inflict(static_cast<Fault>(std::uniform_int_distribution<int>(0, 6)(random)));
                nextFault = Clock::now() + m_options.every;
            }
            std::this_thread::sleep_until(std::min(nextAlarm, nextFault));
        }
        return Finish();
    }

private:
    static constexpr const char *kIdHeader = "X-Movra-Alarm-Id";
    inline static const std::vector<std::string> kSinkNormal{"--header", kIdHeader, "--out", "bodies.txt"};

    SystemOptions Make()
    {
        SystemOptions options;
        options.configMembers = R"(,"retry":"on")";
        options.sinkArgs = kSinkNormal;
        options.hostArgs = {"--state", "host-state.json"};
        return options;
    }

    // Reads what the children wrote: a pipe nobody reads fills up and stops the
    // writer (the program's journal lines, the host's acknowledgement lines), which
    // journald or a terminal never does.
    void Drain()
    {
        for (movratest::ChildProcess *child : {&m_system.program(), &m_system.host(), &m_system.sink()})
            for (int line = 0; line < 10000 && child->ReadLine(std::chrono::milliseconds(0)); ++line) {
            }
    }

    void SendAlarm()
    {
        if (m_system.host().WriteLine(Alarm(m_sent)))
            ++m_sent;
    }

    void Inflict(Fault fault)
    {
        ++m_faults[fault];
        std::fprintf(stderr, "movra-chaos: %.1f s: %s\n", Elapsed(), kFaultNames[static_cast<int>(fault)]);
        switch (fault) {
        case Fault::KillProgram:
            m_system.program().Kill();
            if (!m_system.RestartProgram())
                Trouble("the program did not come back");
            break;
        case Fault::DropLink:
            m_system.host().WriteLine("@drop");
            break;
        case Fault::RestartHost:
            m_system.host().Signal(SIGTERM);
            m_system.host().Wait(5s);
            if (!m_system.RestartHost())
                Trouble("the host did not come back");
            break;
        case Fault::SinkDown:
            m_system.StopSink();
            break;
        case Fault::SinkUp:
            m_system.RestartSink(kSinkNormal);
            break;
        case Fault::SinkSlow:
            m_system.RestartSink(With({"--delay-ms", "3500"}));
            break;
        case Fault::Sink500:
            m_system.RestartSink(With({"--status", "500"}));
            break;
        }
    }

    static std::vector<std::string> With(std::vector<std::string> args)
    {
        args.insert(args.end(), kSinkNormal.begin(), kSinkNormal.end());
        return args;
    }

    void Trouble(const std::string &what)
    {
        std::fprintf(stderr, "movra-chaos: %s after %.1f s%s\n", what.c_str(), Elapsed(),
                     m_system.Diagnostics().c_str());
        // What each thread of the program waits on in the kernel, and a copy of its
        // files to read afterwards.
        if (m_system.program().Running()) {
            const std::string task = "/proc/" + std::to_string(m_system.program().pid()) + "/task";
            const std::string command = "for t in " + task + "/*; do echo \"$(cat $t/comm) $(cat $t/wchan) " +
                                        "$(cut -d' ' -f1 $t/syscall)\"; done >&2";
            (void)!std::system(command.c_str());
        }
        const std::string keep = "/tmp/movra-chaos-kept-" + std::to_string(static_cast<long>(Elapsed()));
        (void)!std::system(("cp -r " + m_system.dir().path().string() + " " + keep).c_str());
        std::fprintf(stderr, "movra-chaos: its files are kept in %s\n", keep.c_str());
        m_troubles.push_back(what);
    }

    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

    // Everything up; alarms keep coming slowly (a delivered first post also ends the
    // outbox's back-off) until every one arrived or three minutes passed.
    int Finish()
    {
        if (!m_system.program().Running() && !m_system.RestartProgram())
            Trouble("the program did not come back at the end");
        m_system.RestartSink(kSinkNormal);
        const long sentDuringChaos = m_sent;
        const auto settled = Clock::now();
        Arrivals arrivals;
        for (;;) {
            arrivals = ReadArrivals(m_system.dir().file("bodies.txt").string());
            long missing = 0;
            for (long n = 0; n < m_sent; ++n)
                missing += arrivals.named.count(n) ? 0 : 1;
            if (missing == 0 || Clock::now() - settled > 180s)
                break;
            SendAlarm();
            Drain();
            std::this_thread::sleep_for(1s);
        }
        const auto drained = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - settled);

        std::vector<long> lost;
        std::vector<long> changedId;
        std::size_t repeated = 0;
        for (long n = 0; n < m_sent; ++n) {
            if (!arrivals.named.count(n))
                lost.push_back(n);
            const auto ids = arrivals.ids.find(n);
            if (ids != arrivals.ids.end() && ids->second.size() > 1)
                changedId.push_back(n);
        }
        repeated = arrivals.records > arrivals.ids.size() ? arrivals.records - arrivals.ids.size() : 0;

        std::printf("alarms sent %ld (%ld during the faults), arrived with names %zu, lost %zu, records %zu, "
                    "repeats %zu, repeats with another id %zu, drained in %.1f s\n",
                    m_sent, sentDuringChaos, arrivals.named.size(), lost.size(), arrivals.records, repeated,
                    changedId.size(), drained.count() / 1000.0);
        std::printf("faults:");
        for (const auto &fault : m_faults)
            std::printf(" %s %d,", kFaultNames[static_cast<int>(fault.first)], fault.second);
        std::printf("\n");
        for (std::size_t i = 0; i < lost.size() && i < 20; ++i)
            std::printf("lost alarm %ld\n", lost[i]);
        for (std::size_t i = 0; i < changedId.size() && i < 20; ++i)
            std::printf("alarm %ld arrived with %zu ids\n", changedId[i], arrivals.ids[changedId[i]].size());
        const bool good = lost.empty() && changedId.empty() && m_troubles.empty();
        if (!good)
            std::fprintf(stderr, "%s\n", m_system.Diagnostics().c_str());
        std::fflush(stdout);
        return good ? 0 : 1;
    }

    const Options m_options;
    Clock::time_point m_start = Clock::now();
    RunningSystem m_system;
    long m_sent = 0;
    std::map<Fault, int> m_faults;
    std::vector<std::string> m_troubles;
};

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--seconds N | --minutes N] [--rate PER_SECOND] [--every SECONDS] [--seed N]\n",
                     argv[0]);
        return 2;
    }
    return Chaos(options).Run();
}
