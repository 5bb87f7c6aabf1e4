/*
 * Runs a sink, a host simulator and the program as child processes and lets a test break and
 * repair parts of that setup. Start brings up the sink and the host first, because config.json
 * needs both ports, and RestartProgram then launches the program against that file. The ports stay
 * fixed afterwards, so a replaced sink or host must come back on the number the program already
 * knows. Separate helpers fill and free the program's disk, and others read day files and child
 * output for assertions and failure messages.
 */
#include "e2e/system.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

namespace {

// Two areas in each layout; the names are what the POST must carry.
const char kTestScenario[] = u8R"({
  "connect": 1,
  "基本分区": [
    {"areaNo": "2", "areaName": "仓库", "防区": [{"zoneNo": "6", "zoneName": "红外探测器"}]},
    {"areaNo": "3", "areaName": "机房", "防区": [{"zoneNo": "9", "zoneName": "玻璃\"破碎\"探测器"}]}
  ],
  "键盘分区": [
    {"dkAreaNo": "1", "dkAreaName": "一楼键盘", "防区或从分区": [{"dkZoneNo": "2", "dkZoneName": "后窗"}]}
  ],
  "messages": []
})";

// The lines a child has written but nobody has read yet (a sanitizer's report, the
// last words of a program that died), so that diagnostics show them; bounded for a
// child that keeps writing.
std::string TranscriptSoFar(movratest::ChildProcess &child)
{
    for (int line = 0; line < 10000 && child.ReadLine(std::chrono::milliseconds(0)); ++line) {
    }
    return child.Transcript();
}

} // namespace

bool MountTmpfs(const std::string &dir, const std::string &size, std::string &error)
{
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
        return true;
    error = "cannot mount a tmpfs over " + dir + ": " + std::strerror(errno);
    return false;
}

FullDisk::FullDisk(std::string dir, Mount mount) : m_dir(std::move(dir))
{
    std::string ignored; // without the mount the file-size limit stands in
    // The mount is tried only for kOwn. m_ownMount stays apart from m_tmpfs so that the destructor
    // never unmounts a tmpfs that someone else mounted.
    m_ownMount = mount == Mount::kOwn && MountTmpfs(m_dir, "4m", ignored);
    m_tmpfs = m_ownMount || mount == Mount::kAlreadyTmpfs;
}

FullDisk::~FullDisk()
{
    // MNT_DETACH takes the mount out of the tree even while a process still has files open there,
    // where a plain unmount would fail with EBUSY.
    if (m_ownMount)
        ::umount2(m_dir.c_str(), MNT_DETACH);
}

bool FullDisk::Fill(pid_t program, std::string &error)
{
    if (m_tmpfs) {
        const std::string path = m_dir + "/filler";
        std::FILE *filler = std::fopen(path.c_str(), "wb");
        if (filler == nullptr) {
            error = path + ": " + std::strerror(errno);
            return false;
        }
        const std::string block(4096, 'f');
        // Flushing after each block hands it to the kernel at once, so a full disk ends the loop
        // at that block instead of hiding in the stdio buffer. An empty 4m tmpfs takes at most
        // 1024 such blocks.
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size() && std::fflush(filler) == 0) {
        }
        std::fclose(filler);
        // The last page of the data log still takes some bytes: writes come up short.
        return true;
    }
    struct stat data {};
    const std::string log = m_dir + "/data_" + Today() + ".log";
    // RLIMIT_FSIZE is an absolute file size, not an allowance, so the log's present size is the
    // base: a log of 5000 bytes gives a limit of 6000, a log that does not exist yet gives 1000.
    // The limit holds for every file the program writes, not just this log.
    const rlim_t now = ::stat(log.c_str(), &data) == 0 ? static_cast<rlim_t>(data.st_size) : 0;
    // Only the soft limit drops. With the hard limit left unlimited, Free can raise the soft one
    // again without privilege.
    const rlimit limit{now + 1000, RLIM_INFINITY};
    if (::prlimit(program, RLIMIT_FSIZE, &limit, nullptr) == 0)
        return true;
    error = std::string("prlimit: ") + std::strerror(errno);
    return false;
}

bool FullDisk::Free(pid_t program, std::string &error)
{
    if (m_tmpfs) {
        const std::string path = m_dir + "/filler";
        // Fill has closed the filler, so removing its name releases the pages at once. Without an
        // earlier Fill there is no such file and this reports failure.
        if (::unlink(path.c_str()) == 0)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    if (::prlimit(program, RLIMIT_FSIZE, &none, nullptr) == 0)
        return true;
    error = std::string("prlimit: ") + std::strerror(errno);
    return false;
}

std::size_t Occurrences(const std::string &haystack, const std::string &needle)
{
    std::size_t count = 0;
    // Stepping by one character counts overlaps: "aa" is found 3 times in "aaaa". An empty needle
    // matches at every position and at the end, so "abc" gives 4.
    for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
        ++count;
    return count;
}

std::string Today()
{
    // The clock is read on every call, so a test that runs past midnight looks for the new day's
    // files from then on.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y%m%d", &local);
    return buffer;
}

std::string BinDir()
{
    const char *dir = std::getenv("MOVRA_BIN_DIR");
    return dir ? dir : "build/bin";
}

RunningSystem::RunningSystem(SystemOptions options) : m_options(std::move(options)) {}

RunningSystem::~RunningSystem()
{
    // The program is asked to stop while its host and sink are still up, and is killed only if it
    // has not ended within 10 seconds. The unmount comes last, yet before m_dir is destroyed,
    // since members go after this body.
    if (m_program->Running()) {
        m_program->Signal(SIGTERM);
        if (!m_program->Wait(10s))
            m_program->Kill();
    }
    m_host->Kill();
    m_sink->Kill();
    if (m_tmpfsMounted)
        ::umount2(programDir().c_str(), MNT_DETACH);
}

std::filesystem::path RunningSystem::programDir() const
{
    // The option decides, not the outcome of the mount, so the path stays the same when the mount
    // fails.
    return m_options.programTmpfs.empty() ? m_dir.path() : m_dir.file("program");
}

bool RunningSystem::Start()
{
    const std::string dir = m_dir.path().string();
    if (!m_options.programTmpfs.empty()) {
        std::error_code made;
        // create_directory also returns false, without an error, when the directory exists
        // already; only a real error stops the start.
        if (!std::filesystem::create_directory(programDir(), made) && made)
            return false;
        // This has to precede the writing of config.json, which a later mount would hide. A failed
        // mount does not fail Start; the reason is kept for programTmpfsProblem().
        m_tmpfsMounted = MountTmpfs(programDir().string(), m_options.programTmpfs, m_tmpfsProblem);
    }
    int sinkPort = 0;
    if (m_options.sinkDown) {
        m_refusing = std::make_unique<movratest::RefusingPort>();
        sinkPort = m_refusing->port();
    } else {
        // Port 0 lets the system pick a free port; the real number comes from the endpoint the
        // sink reports.
        std::vector<std::string> args{"--port", "0"};
        args.insert(args.end(), m_options.sinkArgs.begin(), m_options.sinkArgs.end());
        if (!m_sink->Start(BinDir() + "/movra-sink", args, {dir, {}, true, false}))
            return false;
        const auto endpoint = movratest::WaitForListening(*m_sink, 10s);
        if (!endpoint)
            return false;
        sinkPort = endpoint->port;
    }

    int hostPort = 0;
    if (m_options.hostLate) {
        m_hostPort = std::make_unique<movratest::RefusingPort>();
        hostPort = m_hostPort->port();
    } else {
        const auto host = StartHost(0);
        if (!host)
            return false;
        hostPort = host->port;
    }
    m_hostPortNumber = hostPort;

    // configMembers is pasted in unchanged before the closing brace, so it must bring its own
    // leading comma.
    movratest::WriteFileBytes(programDir() / "config.json",
                              "{\"ip\":\"127.0.0.1\",\"port\":\"" + std::to_string(hostPort) +
                                  "\",\"timeout\":\"3000\",\"url\":\"" + (m_options.sinkHttps ? "https" : "http") +
                                  "://127.0.0.1:" + std::to_string(sinkPort) +
                                  "/alarm\"" + m_options.configMembers + "}");
    m_sinkPort = sinkPort;
    return RestartProgram();
}

bool RunningSystem::BringSinkUp(const std::vector<std::string> &sinkArgs)
{
    // m_refusing also records the state: once it is reset, a second call here fails and
    // RestartSink becomes possible.
    if (!m_refusing)
        return false;
    m_refusing.reset(); // never listened, so nothing lingers on the port
    return StartSinkAgain(sinkArgs);
}

bool RunningSystem::RestartSink(const std::vector<std::string> &sinkArgs)
{
    if (m_refusing)
        return false;
    m_sink->Kill();
    return StartSinkAgain(sinkArgs);
}

void RunningSystem::StopSink()
{
    m_sink->Kill();
}

bool RunningSystem::StartSinkAgain(const std::vector<std::string> &sinkArgs)
{
    // The given arguments replace those in SystemOptions. The URL in config.json does not change,
    // so with sinkHttps the caller must pass the certificate and key again.
    std::vector<std::string> args{"--port", std::to_string(m_sinkPort)};
    args.insert(args.end(), sinkArgs.begin(), sinkArgs.end());
    // A positive pid marks an object that has been started; it is replaced, and the old sink's
    // transcript goes with it. After sinkDown the first object is still unused and serves as it
    // is.
    if (m_sink->pid() > 0)
        m_sink = std::make_unique<movratest::ChildProcess>();
    if (!m_sink->Start(BinDir() + "/movra-sink", args, {m_dir.path().string(), {}, true, false}))
        return false;
    return movratest::WaitForListening(*m_sink, 10s).has_value();
}

bool RunningSystem::RestartProgram()
{
    if (m_program->Running())
        return false;
    if (m_program->pid() > 0)
        m_program = std::make_unique<movratest::ChildProcess>();
    std::vector<std::string> command = m_options.programRunner;
    command.push_back(BinDir() + "/MovraClientDemo");
    command.push_back("--headless");
    command.insert(command.end(), m_options.programArgs.begin(), m_options.programArgs.end());
    // The first word is the executable and the rest its arguments. With a runner of "setpriv",
    // "--" the executable is setpriv, and MovraClientDemo follows "--" as an argument; without a
    // runner it is MovraClientDemo itself.
    const std::string program = command.front();
    command.erase(command.begin());
    if (!m_program->Start(program, command, {programDir().string(), m_options.programEnv, true, true}))
        return false;
    // With hostLate there may be no host to report a connection, so a started process is enough,
    // even on a restart after the late host came up.
    return m_options.hostLate || m_host->WaitForLine("client connected", 20s).has_value();
}

bool RunningSystem::RestartHost()
{
    m_host->Kill();
    if (!StartHost(m_hostPortNumber))
        return false;
    return m_host->WaitForLine("client connected", 20s).has_value();
}

bool RunningSystem::StartLateHost()
{
    if (!m_hostPort)
        return false;
    // The number is read before the reset destroys its holder, and the reset must come before the
    // start so that the host can bind the port. Success means the host listens, not that the
    // program has connected.
    const int port = m_hostPort->port();
    m_hostPort.reset();
    return StartHost(port).has_value();
}

std::optional<movratest::Endpoint> RunningSystem::StartHost(int port)
{
    movratest::WriteFileBytes(m_dir.file("scenario.json"),
                              m_options.scenarioJson.empty() ? kTestScenario : m_options.scenarioJson);
    // The old host's lines are saved before its object is replaced, otherwise HostTranscripts
    // would lose them.
    if (m_host->pid() > 0) {
        m_pastHosts += TranscriptSoFar(*m_host);
        m_host = std::make_unique<movratest::ChildProcess>();
    }
    std::vector<std::string> args{"--port", std::to_string(port), "--scenario", m_dir.file("scenario.json").string()};
    args.insert(args.end(), m_options.hostArgs.begin(), m_options.hostArgs.end());
    if (!m_host->Start(BinDir() + "/movra-hostsim", args, {m_dir.path().string(), {}, false, false}))
        return std::nullopt;
    return movratest::WaitForListening(*m_host, 10s);
}

std::string RunningSystem::DayFile(const std::string &prefix, const std::string &extension) const
{
    return movratest::ReadFileBytes(programDir() / (prefix + Today() + extension));
}

bool RunningSystem::WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The predicate runs before the deadline is checked, so it is tried at least once even with a
    // zero timeout, and once more after the last sleep.
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(10ms); // files have no readiness to wait on
    }
    return true;
}

// The end of the day's data log: enough to see the last steps, never hundreds of
// megabytes of a flood.
std::string RunningSystem::DataLogTail() const
{
    constexpr size_t kTailBytes = 16 * 1024;
    const std::string log = DayFile("data_", ".log");
    if (log.size() <= kTailBytes)
        return log;
    // A log of 20000 bytes yields "[3616 bytes before]" and its last 16384 bytes. The cut goes by
    // bytes and may fall inside a line.
    return "[" + std::to_string(log.size() - kTailBytes) + " bytes before]\n" + log.substr(log.size() - kTailBytes);
}

std::string RunningSystem::HostTranscripts() { return m_pastHosts + TranscriptSoFar(*m_host); }

std::string RunningSystem::Diagnostics()
{
    return "\n--- host:\n" + TranscriptSoFar(*m_host) + "\n--- sink:\n" + TranscriptSoFar(*m_sink) +
           "\n--- program:\n" + TranscriptSoFar(*m_program) + "\n--- data log:\n" + DataLogTail();
}

} // namespace e2e
