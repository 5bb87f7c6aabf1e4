// movra-chaos: alarms at a steady rate through the real program ("retry": "on"),
// library, host simulator and HTTP sink while, every few seconds, something goes
// wrong: the program is killed (SIGKILL) and started again, also right after the host
// dropped the link; it is stopped (SIGTERM) while alarms wait for their area table;
// it is restarted with alarms in custody and then its host hangs for longer than the
// heartbeat allows; the host drops the link, is restarted, or loses its numbering (as
// after a restart without its state); the program's disk fills up for a few seconds
// (only where the run may mount a tmpfs of its own: root); the service goes down,
// comes up, turns slow (3.5 s) or answers 500. At the end, with everything up, every
// alarm the host sent must have reached the service at least once with its area and
// zone names, every repeat must carry the same alarm id, and on every link the host
// saw, the program's first frame must have been its hello.
//
//   movra-chaos [--seconds N | --minutes N] [--rate PER_SECOND] [--every SECONDS] [--seed N]
//
// Exit status 0 when all of that holds, 1 otherwise, 2 for a wrong command line.
// The last lines say what happened and the figures.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "e2e/system.h"

namespace {

using e2e::FullDisk;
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

// What the host's lines tell of the links it had: per link, the first frame the
// program sent on it ("first frame NAME" after "client connected").
struct Links {
    std::size_t count = 0;
    std::size_t helloFirst = 0;
    std::size_t noFrame = 0; // ended (or was replaced) before the program said anything
    std::map<std::string, std::size_t> otherFirst;
    std::vector<std::string> violations; // "link 5: first frame areainfo"
};

Links ReadLinks(const std::string &transcript)
{
    Links links;
    bool framed = true; // no link yet
    const std::string prefix = "first frame ";
    std::istringstream lines(transcript);
    for (std::string line; std::getline(lines, line);) {
        if (line == "client connected") {
            links.noFrame += framed ? 0 : 1;
            framed = false;
            ++links.count;
        } else if (line.rfind(prefix, 0) == 0 && !framed) {
            framed = true;
            const std::string name = line.substr(prefix.size());
            if (name == "hello") {
                ++links.helloFirst;
            } else {
                ++links.otherFirst[name];
                links.violations.push_back("link " + std::to_string(links.count) + ": " + line);
            }
        }
    }
    links.noFrame += framed ? 0 : 1;
    return links;
}

enum class Fault {
    KillProgram,
    DropLink,
    RestartHost,
    SinkDown,
    SinkUp,
    SinkSlow,
    Sink500,
    KillAfterDrop,
    StopWithAlarmsWaiting,
    HungHostAfterRestart,
    DiskFull,
    HostForgets,
};
const char *const kFaultNames[] = {"program killed",
                                   "link dropped",
                                   "host restarted",
                                   "service down",
                                   "service up",
                                   "service slow",
                                   "service 500",
                                   "killed right after a drop",
                                   "stopped with alarms waiting",
                                   "restarted with alarms in custody, then the host hung",
                                   "disk full",
                                   "host forgot its state"};
// The faults aimed at custody, the ones that take long apart, and the others.
const std::vector<Fault> kLongCustodyFaults{Fault::HungHostAfterRestart, Fault::DiskFull};
const std::vector<Fault> kQuickCustodyFaults{Fault::KillAfterDrop, Fault::StopWithAlarmsWaiting, Fault::HostForgets};
const std::vector<Fault> kOtherFaults{Fault::KillProgram, Fault::DropLink, Fault::RestartHost, Fault::SinkDown,
                                      Fault::SinkUp,      Fault::SinkSlow, Fault::Sink500};

// Longer than the 15 s after which a silent host counts as lost.
constexpr auto kHungFor = 20s;
// The hung host is left out when less than this is left of the run.
constexpr auto kHungNeeds = kHungFor + 10s;

class Chaos {
public:
    explicit Chaos(const Options &options) : m_options(options), m_system(Make()) {}

    int Run()
    {
        if (!m_system.Start()) {
            std::fprintf(stderr, "movra-chaos: cannot start the system%s\n", m_system.Diagnostics().c_str());
            return 1;
        }
        if (m_system.programTmpfsProblem().empty())
            m_disk = std::make_unique<FullDisk>(m_system.programDir().string(), FullDisk::Mount::kAlreadyTmpfs);
        m_random.seed(m_options.seed ? m_options.seed
                                     : static_cast<unsigned>(Clock::now().time_since_epoch().count()));
        const auto start = m_start = Clock::now();
        const auto gap = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / m_options.rate));
        auto nextAlarm = start;
        auto nextFault = start + m_options.every;
        while (Clock::now() - start < m_options.length) {
            Drain();
            if (RunDueActions())
                nextFault = Clock::now() + m_options.every;
            if (Clock::now() >= nextAlarm) {
                // A stopped host reads nothing: its standard input would fill up.
                if (!m_hostStopped)
                    SendAlarm();
                nextAlarm += gap;
            }
            if (m_pending.empty() && Clock::now() >= nextFault) {
                Inflict(PickFault());
                nextFault = Clock::now() + m_options.every;
            }
            const auto wake = m_pending.empty() ? nextFault : std::min(nextFault, m_pending.front().at);
            std::this_thread::sleep_until(std::min(nextAlarm, wake));
        }
        return Finish();
    }

private:
    static constexpr const char *kIdHeader = "X-Movra-Alarm-Id";
    inline static const std::vector<std::string> kSinkNormal{"--header", kIdHeader, "--out", "bodies.txt"};

    // What a fault still has to do later (free the disk, wake the host); no new fault
    // comes before it is done.
    struct Pending {
        Clock::time_point at;
        std::function<void()> action;
    };

    SystemOptions Make()
    {
        SystemOptions options;
        options.configMembers = R"(,"retry":"on")";
        options.sinkArgs = kSinkNormal;
        options.hostArgs = {"--state", "host-state.json"};
        // Room for the files of a long run; the disk-full spell fills what is left.
        options.programTmpfs = "64m";
        return options;
    }

    // A run begins with one round of every fault, those custody has to survive first
    // (the long ones first, so that a one-minute run sees each of them); later rounds
    // are shuffled. A disk-full spell needs the run's own tmpfs; a hung host needs
    // its time before the run ends.
    Fault PickFault()
    {
        for (;;) {
            if (m_round.empty()) {
                const bool first = m_rounds++ == 0;
                std::vector<Fault> custody = kQuickCustodyFaults;
                std::vector<Fault> others = kOtherFaults;
                std::shuffle(custody.begin(), custody.end(), m_random);
                std::shuffle(others.begin(), others.end(), m_random);
                m_round = kLongCustodyFaults;
                m_round.insert(m_round.end(), custody.begin(), custody.end());
                m_round.insert(m_round.end(), others.begin(), others.end());
                if (!first)
                    std::shuffle(m_round.begin(), m_round.end(), m_random);
            }
            const Fault fault = m_round.front();
            m_round.erase(m_round.begin());
            if (fault == Fault::DiskFull && !m_disk)
                continue;
            if (fault == Fault::HungHostAfterRestart && m_options.length - (Clock::now() - m_start) < kHungNeeds)
                continue;
            return fault;
        }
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

    // Polls `done` (files have no readiness to wait on) while reading the children.
    bool WaitDraining(const std::function<bool()> &done, std::chrono::milliseconds timeout)
    {
        const auto deadline = Clock::now() + timeout;
        while (!done()) {
            if (Clock::now() >= deadline)
                return false;
            Drain();
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    void SendAlarm()
    {
        if (m_system.host().WriteLine(Alarm(m_sent)))
            ++m_sent;
    }

    // Sends `count` alarms and waits (up to `timeout`) until the last of them is in the
    // program's data log.
    void SendAlarmsAndWaitForTheLog(int count, std::chrono::milliseconds timeout)
    {
        const std::string log = (m_system.programDir() / ("data_" + e2e::Today() + ".log")).string();
        std::error_code error;
        const auto from = std::filesystem::file_size(log, error);
        for (int i = 0; i < count; ++i)
            SendAlarm();
        // As the data log writes the message text: a JSON string.
        const std::string last = "\\\"n\\\":" + std::to_string(m_sent - 1) + "}";
        WaitDraining(
            [&] {
                std::ifstream in(log, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(error ? 0 : from));
                const std::string added((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return added.find(last) != std::string::npos;
            },
            timeout);
    }

    int Between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    void Later(std::chrono::milliseconds after, std::function<void()> action)
    {
        m_pending.push_back({Clock::now() + after, std::move(action)});
    }

    // True when the last pending action has just been done.
    bool RunDueActions()
    {
        bool ran = false;
        while (!m_pending.empty() && Clock::now() >= m_pending.front().at) {
            const auto action = m_pending.front().action;
            m_pending.erase(m_pending.begin());
            action();
            ran = true;
        }
        return ran && m_pending.empty();
    }

    void RestartProgram()
    {
        if (!m_system.RestartProgram())
            Trouble("the program did not come back");
    }

    void Inflict(Fault fault)
    {
        std::fprintf(stderr, "movra-chaos: %.1f s: %s\n", Elapsed(), kFaultNames[static_cast<int>(fault)]);
        switch (fault) {
        case Fault::KillProgram:
            m_system.program().Kill();
            RestartProgram();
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
        case Fault::KillAfterDrop:
            m_system.host().WriteLine("@drop");
            // The moment of the kill, not a wait for anything: while the library
            // notices the drop, the program hands alarms over, or it reconnects.
            std::this_thread::sleep_for(std::chrono::milliseconds(Between(0, 50)));
            m_system.program().Kill();
            RestartProgram();
            break;
        case Fault::StopWithAlarmsWaiting:
            StopWithAlarmsWaiting();
            break;
        case Fault::HungHostAfterRestart:
            HungHostAfterRestart();
            break;
        case Fault::DiskFull:
            DiskFull();
            break;
        case Fault::HostForgets:
            if (!HostForgets()) {
                ++m_skipped[fault];
                return;
            }
            break;
        }
        ++m_faults[fault];
    }

    // Alarms the host keeps are gone when it forgets: only a host that keeps none
    // may forget, or the run would count alarms lost that nobody could get back.
    bool HostForgets()
    {
        const bool keepsNone = WaitDraining(
            [this] {
                m_system.host().WriteLine("@unacked");
                const auto line = m_system.host().WaitForLine(
                    [](const std::string &l) { return l.rfind("unacked ", 0) == 0; }, 2s);
                return line && *line == "unacked 0";
            },
            5s);
        if (!keepsNone) {
            std::fprintf(stderr, "movra-chaos: %.1f s: the host still keeps alarms: it does not forget\n", Elapsed());
            return false;
        }
        // The next link's hello names number 1 again.
        m_system.host().WriteLine("@forget\n@drop");
        return true;
    }

    void StopWithAlarmsWaiting()
    {
        m_system.host().WriteLine("@areainfo off");
        SendAlarmsAndWaitForTheLog(Between(3, 10), 1s);
        m_system.program().Signal(SIGTERM);
        if (!m_system.program().Wait(10s)) {
            Trouble("the program did not end within 10 s of SIGTERM");
            m_system.program().Kill();
        }
        m_system.host().WriteLine("@areainfo on");
        RestartProgram();
    }

    void HungHostAfterRestart()
    {
        m_system.StopSink();
        SendAlarmsAndWaitForTheLog(Between(2, 6), 2s);
        m_system.program().Kill();
        if (!m_system.RestartProgram()) {
            Trouble("the program did not come back");
            m_system.RestartSink(kSinkNormal);
            return;
        }
        m_system.host().Signal(SIGSTOP);
        m_hostStopped = true;
        Later(kHungFor, [this] {
            m_system.host().Signal(SIGCONT);
            m_hostStopped = false;
            m_system.RestartSink(kSinkNormal);
        });
    }

    void DiskFull()
    {
        std::string error;
        if (!m_disk->Fill(m_system.program().pid(), error)) {
            Trouble("the disk could not be filled: " + error);
            return;
        }
        Later(std::chrono::milliseconds(Between(3000, 8000)), [this] {
            std::string freeError;
            if (!m_disk->Free(m_system.program().pid(), freeError))
                Trouble("the disk could not be freed: " + freeError);
        });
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
        KeepFiles();
        m_troubles.push_back(what);
    }

    // A copy of the run's files to read afterwards.
    void KeepFiles()
    {
        const std::string keep = "/tmp/movra-chaos-kept-" + std::to_string(getpid()) + "-" +
                                 std::to_string(static_cast<long>(Elapsed()));
        (void)!std::system(("cp -r " + m_system.dir().path().string() + " " + keep).c_str());
        std::fprintf(stderr, "movra-chaos: its files are kept in %s\n", keep.c_str());
    }

    double Elapsed() const { return std::chrono::duration<double>(Clock::now() - m_start).count(); }

    // Everything up (what a fault still had to do is done now); alarms keep coming
    // slowly (a delivered first post also ends the outbox's back-off) until every one
    // arrived or three minutes passed.
    int Finish()
    {
        for (Pending &pending : m_pending)
            pending.action();
        m_pending.clear();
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
        const Links links = ReadLinks(m_system.HostTranscripts());

        std::printf("alarms sent %ld (%ld during the faults), arrived with names %zu, lost %zu, records %zu, "
                    "repeats %zu, repeats with another id %zu, drained in %.1f s\n",
                    m_sent, sentDuringChaos, arrivals.named.size(), lost.size(), arrivals.records, repeated,
                    changedId.size(), drained.count() / 1000.0);
        std::string others;
        for (const auto &[name, count] : links.otherFirst)
            others += (others.empty() ? " (" : ", ") + name + " " + std::to_string(count);
        if (!others.empty())
            others += ")";
        std::printf("links %zu: the hello first on %zu, another frame first on %zu%s, no frame on %zu\n",
                    links.count, links.helloFirst, links.violations.size(), others.c_str(), links.noFrame);
        std::printf("faults:");
        const char *separator = " ";
        for (int kind = 0; kind < static_cast<int>(std::size(kFaultNames)); ++kind) {
            const auto fault = static_cast<Fault>(kind);
            std::printf("%s%s %d", separator, kFaultNames[kind], m_faults[fault]);
            if (m_skipped[fault] > 0)
                std::printf(" (skipped %d)", m_skipped[fault]);
            separator = ", ";
        }
        std::printf("\n");
        if (!m_disk)
            std::printf("disk-full spells left out: %s\n", m_system.programTmpfsProblem().c_str());
        for (std::size_t i = 0; i < links.violations.size() && i < 20; ++i)
            std::printf("%s\n", links.violations[i].c_str());
        for (std::size_t i = 0; i < lost.size() && i < 20; ++i)
            std::printf("lost alarm %ld\n", lost[i]);
        for (std::size_t i = 0; i < changedId.size() && i < 20; ++i)
            std::printf("alarm %ld arrived with %zu ids\n", changedId[i], arrivals.ids[changedId[i]].size());
        for (const std::string &trouble : m_troubles)
            std::printf("trouble: %s\n", trouble.c_str());
        const bool good = lost.empty() && changedId.empty() && links.violations.empty() && m_troubles.empty();
        if (!good) {
            std::fprintf(stderr, "%s\n", m_system.Diagnostics().c_str());
            KeepFiles();
        }
        std::fflush(stdout);
        return good ? 0 : 1;
    }

    const Options m_options;
    Clock::time_point m_start = Clock::now();
    RunningSystem m_system;
    std::unique_ptr<FullDisk> m_disk; // on the run's own tmpfs; none without one
    std::mt19937 m_random;
    std::vector<Fault> m_round; // the faults still to come in this round
    int m_rounds = 0;
    std::vector<Pending> m_pending; // in the order they are due
    bool m_hostStopped = false;
    long m_sent = 0;
    std::map<Fault, int> m_faults;
    std::map<Fault, int> m_skipped;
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
