// The whole system on loopback for one test: the HTTP sink, the alarm host
// simulator and MovraClientDemo --headless, each a child process, in a fresh
// working directory that holds config.json and the day-named files.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/childprocess.h"
#include "support/loopback.h"
#include "support/tempdir.h"

#include <sys/types.h>

namespace e2e {

using namespace std::chrono_literals;

struct SystemOptions {
    std::vector<std::string> sinkArgs; // e.g. --delay-ms 2500
    bool sinkHttps = false;            // sinkArgs give the sink --cert and --key: the URL is https://
    bool sinkDown = false;             // the URL names a port where nothing listens
    std::string scenarioJson;          // UTF-8; the test scenario when empty
    bool hostLate = false;             // Start leaves the host's port refusing; StartLateHost brings it up
    std::string configMembers;         // more members of config.json, e.g. ,"retry":"on"
    std::vector<std::string> programRunner; // a command the program runs under, e.g. setpriv ... --
    std::vector<std::string> programEnv; // "NAME=value" added to the program's environment
    std::vector<std::string> programArgs; // after --headless, e.g. --metrics 0
    std::vector<std::string> hostArgs;   // more arguments of the host simulator, e.g. --state FILE
    // A size such as "64m": the program works in a directory of its own, programDir(),
    // with a tmpfs of that size mounted over it from the start, so a test can fill the
    // program's disk while the sink and the host keep writing theirs. Needs root: when
    // the mount fails the program works in that directory on the ordinary disk and
    // programTmpfsProblem() says why.
    std::string programTmpfs;
};

class RunningSystem {
public:
    explicit RunningSystem(SystemOptions options = {});
    ~RunningSystem();

    // Starts the sink, the host and the program; true once the program is connected.
    // With hostLate: true once the program runs, its host not yet up.
    bool Start();
    // The host on the port the program was given; true once it listens.
    bool StartLateHost();

    movratest::ChildProcess &host() { return *m_host; }
    int hostPort() const { return m_hostPortNumber; } // the port the program was given
    movratest::ChildProcess &sink() { return *m_sink; }
    movratest::ChildProcess &program() { return *m_program; }

    // With sinkDown: the sink starts listening on the port that refused until now.
    bool BringSinkUp(const std::vector<std::string> &sinkArgs = {});
    // Without sinkDown: the sink is killed and started again on its port with these
    // arguments (a service that comes back changed).
    bool RestartSink(const std::vector<std::string> &sinkArgs = {});
    // Without sinkDown: the sink is killed and its port refuses until RestartSink.
    void StopSink();
    // After the program ended: starts it again in the same directory; true once it
    // is connected again.
    bool RestartProgram();
    const movratest::TempDir &dir() const { return m_dir; }
    // Where the program works (config.json, its logs, custody/, outbox/): dir() itself,
    // or its own directory in it with programTmpfs.
    std::filesystem::path programDir() const;
    // With programTmpfs: empty once its tmpfs is mounted, else why it is not.
    const std::string &programTmpfsProblem() const { return m_tmpfsProblem; }

    // Starts the host again on the port it had (after it was killed); true once the
    // program is connected to it again.
    bool RestartHost();

    // The whole of a day-named file of today.
    std::string DayFile(const std::string &prefix, const std::string &extension) const; // the program's
    // Polls (every few milliseconds, up to timeout) until the predicate holds.
    static bool WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout);

    // The children's output so far and the end of the data log, for failure messages.
    std::string Diagnostics();
    // Every line of every host this system started (the ones restarted since too).
    std::string HostTranscripts();

private:
    SystemOptions m_options;
    movratest::TempDir m_dir{false};
    std::unique_ptr<movratest::ChildProcess> m_sink = std::make_unique<movratest::ChildProcess>(); // a new one per start
    std::unique_ptr<movratest::ChildProcess> m_host = std::make_unique<movratest::ChildProcess>(); // a new one per start
    std::unique_ptr<movratest::ChildProcess> m_program = std::make_unique<movratest::ChildProcess>();
    int m_sinkPort = 0;
    std::unique_ptr<movratest::RefusingPort> m_refusing;
    std::unique_ptr<movratest::RefusingPort> m_hostPort; // held until the late host starts
    int m_hostPortNumber = 0;                            // the port the program was given
    std::string m_pastHosts;                             // the lines of hosts that were replaced
    bool m_tmpfsMounted = false;                         // over programDir()
    std::string m_tmpfsProblem;
    std::optional<movratest::Endpoint> StartHost(int port);
    bool StartSinkAgain(const std::vector<std::string> &sinkArgs);
    std::string DataLogTail() const;
};

// Mounts a tmpfs of `size` (such as "4m") over `dir`; false with the reason when this
// process may not (it needs root).
bool MountTmpfs(const std::string &dir, const std::string &size, std::string &error);

// A disk that fills up under the program. On a tmpfs, a filler file takes the space
// that is left: the real full disk. Without one, the program's file-size limit cuts
// its writes short the same way (EFBIG instead of ENOSPC) and needs no privilege.
class FullDisk {
public:
    enum class Mount {
        kOwn,          // a small tmpfs of its own over `dir` while the object lives, if it may
        kAlreadyTmpfs, // `dir` is on a tmpfs already (SystemOptions::programTmpfs)
    };
    explicit FullDisk(std::string dir, Mount mount = Mount::kOwn);
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;
    bool tmpfs() const { return m_tmpfs; }

    // Takes up the space that is left (tmpfs) or stops the program's files from
    // growing; false with the reason when it cannot.
    bool Fill(pid_t program, std::string &error);
    // Gives the space back.
    bool Free(pid_t program, std::string &error);

private:
    std::string m_dir;
    bool m_tmpfs = false;
    bool m_ownMount = false;
};

// How many times `needle` stands in `haystack` (overlapping ones counted).
std::size_t Occurrences(const std::string &haystack, const std::string &needle);

// Environment of the test run.
std::string BinDir();
// Today's day stamp (YYYYMMDD, local time), as the program names its day files.
std::string Today();

} // namespace e2e
