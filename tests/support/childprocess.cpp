/*
 * Spawns a program with pipes on its standard streams and turns its output into lines a test can
 * wait for. Start gives the object the test's pipe ends, the pid and a pidfd. ReadLine fills
 * m_buffer from the output pipe, TakeLine cuts lines out of it and records them in m_lines, and
 * WaitForLine loops over ReadLine. Wait and Kill collect the exit status through Reap, which
 * stores it in m_status; once it is set, the pid is not signalled again. Timeouts are turned into
 * a fixed deadline on entry, so a retry does not extend them.
 */
#include "support/childprocess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace movratest {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds up, so 0.3 ms left still polls for 1 ms instead of giving up early. Never returns a
// negative number, because poll takes that as waiting forever.
int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

std::string EnvName(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// Drops inherited entries whose name also occurs in `extra`, then appends `extra`: an inherited
// A=1 with an extra A=2 leaves only A=2, so the child cannot pick up the old value.
std::vector<std::string> MergedEnvironment(const std::vector<std::string> &extra)
{
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string &add : extra)
            replaced = replaced || EnvName(add) == EnvName(entry);
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The result borrows the strings' own buffers, so `strings` must stay alive and unchanged until
// posix_spawn returns. The closing null pointer marks the end of the array.
std::vector<char *> Pointers(std::vector<std::string> &strings)
{
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

ExitStatus Decode(int status)
{
    ExitStatus result;
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

// Resetting to -1 makes a second call do nothing; otherwise it could close an unrelated file that
// has since been given the same number.
void CloseFd(int &fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Destroys the actions on each way out of Start, including the early return after a failed spawn.
struct SpawnActions {
    posix_spawn_file_actions_t actions;
    SpawnActions() { posix_spawn_file_actions_init(&actions); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes;
    SpawnAttributes() { posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes); }
};

} // namespace

ChildProcess::~ChildProcess()
{
    Kill();
    CloseAll();
}

// An object runs one child in its life: m_pid stays set after the child ends, so a second Start is
// refused. After a failed Start m_pid is still -1 and another try is allowed.
bool ChildProcess::Start(const std::string &program, const std::vector<std::string> &args,
                         const ChildOptions &options)
{
    if (m_pid > 0) {
        m_error = "already started";
        return false;
    }
    static std::once_flag ignorePipe;
    std::call_once(ignorePipe, [] { std::signal(SIGPIPE, SIG_IGN); });

    // -1 marks an end that was not opened, which CloseFd skips. With stdinFromDevNull m_stdin
    // therefore ends up as -1 and WriteStdin returns false.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // O_CLOEXEC keeps these descriptors out of children. A child that inherited the write end of
    // its own input would never see it end. The dup2 copies made below do not carry the flag, so
    // the standard streams stay open.
    if (pipe2(out, O_CLOEXEC) != 0 || (!options.stdinFromDevNull && pipe2(in, O_CLOEXEC) != 0)) {
        // Read errno before the CloseFd calls, since close may change it.
        m_error = std::string("pipe: ") + std::strerror(errno);
        CloseFd(out[0]);
        CloseFd(out[1]);
        return false;
    }

    SpawnActions actions;
    if (options.stdinFromDevNull)
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions.actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions.actions, out[1], STDOUT_FILENO);
    if (options.mergeStderr)
        posix_spawn_file_actions_adddup2(&actions.actions, out[1], STDERR_FILENO);
    // The program is executed after the file actions, so a relative `program` is looked up from
    // this directory.
    if (!options.workingDirectory.empty())
        posix_spawn_file_actions_addchdir_np(&actions.actions, options.workingDirectory.c_str());

    // The test ignores SIGPIPE; the child must not inherit that.
    SpawnAttributes attributes;
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes.attributes, &defaults);
    // The signal set has no effect without this flag.
    posix_spawnattr_setflags(&attributes.attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argvStrings{program};
    argvStrings.insert(argvStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = MergedEnvironment(options.extraEnv);
    std::vector<char *> argv = Pointers(argvStrings);
    std::vector<char *> envp = Pointers(envStrings);

    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions.actions, &attributes.attributes, argv.data(),
                               envp.data());
    // The test must give up its copies of the child's ends: with out[1] still open here, reading
    // would never reach the end of the output.
    CloseFd(in[0]);
    CloseFd(out[1]);
    // posix_spawn returns the error number itself, so the message uses rc and not errno.
    if (rc != 0) {
        m_error = program + ": " + std::strerror(rc);
        CloseFd(in[1]);
        CloseFd(out[0]);
        return false;
    }
    m_pid = pid;
    m_stdin = in[1];
    m_stdout = out[0];
    // A pidfd turns readable when the child ends, which lets Wait poll for it. It is -1 where the
    // call fails, and Wait then falls back to short steps.
    m_pidFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    m_status.reset();
    m_outputEnded = false;
    m_buffer.clear();
    m_lines.clear();
    return true;
}

// Loops because write may take only part of the bytes. Without an open pipe it returns false, even
// for empty input.
bool ChildProcess::WriteStdin(const std::string &bytes)
{
    std::size_t done = 0;
    while (m_stdin >= 0 && done < bytes.size()) {
        const ssize_t n = write(m_stdin, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return m_stdin >= 0;
}

void ChildProcess::CloseStdin() { CloseFd(m_stdin); }

// With "a\r\nb" buffered this returns "a" and leaves "b" for later. An empty line comes back as an
// empty string, which is distinct from nothing.
std::optional<std::string> ChildProcess::TakeLine()
{
    const auto end = m_buffer.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_lines.push_back(line);
    return line;
}

// Buffered lines are handed out before the pipe is looked at, so one read that brought three lines
// serves three calls, even with a zero timeout.
std::optional<std::string> ChildProcess::ReadLine(Millis timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        if (auto line = TakeLine())
            return line;
        if (m_outputEnded || m_stdout < 0) {
            // A last line without a line end still counts once the output is over.
            if (m_buffer.empty())
                return std::nullopt;
            std::string last;
            last.swap(m_buffer);
            m_lines.push_back(last);
            return last;
        }
        pollfd p{m_stdout, POLLIN, 0};
        const int rc = poll(&p, 1, RemainingMs(deadline));
        if (rc < 0 && errno == EINTR)
            continue;
        // On a timeout a partial line stays in m_buffer, and the next call completes it.
        if (rc <= 0)
            return std::nullopt;
        char chunk[4096];
        const ssize_t n = read(m_stdout, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error counts as the end too. The next turn of the loop then hands out whatever is
        // left in the buffer.
        if (n <= 0)
            m_outputEnded = true;
        else
            m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> ChildProcess::WaitForLine(const std::function<bool(const std::string &)> &match,
                                                     Millis timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        // Each read gets only the time still left: with 1000 ms in all and a line after 400 ms,
        // the next read waits at most 600 ms.
        auto line = ReadLine(Millis(RemainingMs(deadline)));
        if (!line)
            return std::nullopt;
        if (match(*line))
            return line;
    }
}

std::optional<std::string> ChildProcess::WaitForLine(const std::string &exact, Millis timeout)
{
    return WaitForLine([&exact](const std::string &line) { return line == exact; }, timeout);
}

std::string ChildProcess::Transcript() const
{
    std::string text;
    for (const std::string &line : m_lines)
        text += line + "\n";
    return text;
}

// The Running check matters because a reaped pid may already belong to another process.
bool ChildProcess::Signal(int signal) { return Running() && kill(m_pid, signal) == 0; }

// With WNOHANG waitpid returns 0 while the child runs, which gives false here. The status can be
// collected only once, so later calls answer from m_status.
bool ChildProcess::Reap(bool block)
{
    if (m_status)
        return true;
    if (m_pid <= 0)
        return false;
    int status = 0;
    pid_t rc;
    do {
        rc = waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (rc < 0 && errno == EINTR);
    if (rc != m_pid)
        return false;
    m_status = Decode(status);
    CloseFd(m_pidFd);
    return true;
}

std::optional<ExitStatus> ChildProcess::Wait(Millis timeout)
{
    if (m_pid <= 0)
        return std::nullopt;
    const Clock::time_point deadline = Clock::now() + timeout;
    // Reaping comes before the deadline check, so a zero timeout still notices a child that has
    // already ended.
    while (!Reap(false)) {
        const int left = RemainingMs(deadline);
        if (left <= 0)
            return std::nullopt;
        if (m_pidFd >= 0) {
            pollfd p{m_pidFd, POLLIN, 0};
            if (poll(&p, 1, left) < 0 && errno != EINTR)
                return std::nullopt;
        } else {
            // Kernels without pidfd: look again in short steps until the deadline.
            poll(nullptr, 0, std::min(left, 10));
        }
    }
    return m_status;
}

void ChildProcess::Kill()
{
    if (!Running())
        return;
    kill(m_pid, SIGKILL);
    // Blocking is acceptable because SIGKILL can be neither caught nor ignored.
    Reap(true);
}

void ChildProcess::CloseAll()
{
    CloseFd(m_stdin);
    CloseFd(m_stdout);
    CloseFd(m_pidFd);
}

std::optional<Endpoint> ParseListeningLine(const std::string &line)
{
    const std::string prefix = "listening ";
    if (line.compare(0, prefix.size(), prefix) != 0)
        return std::nullopt;
    const std::string address = line.substr(prefix.size());
    // Splitting at the last colon keeps IPv6 hosts whole: "listening [::1]:8080" gives host "::1"
    // and port 8080.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= address.size())
        return std::nullopt;
    Endpoint endpoint;
    endpoint.host = address.substr(0, colon);
    if (endpoint.host.size() >= 2 && endpoint.host.front() == '[' && endpoint.host.back() == ']')
        endpoint.host = endpoint.host.substr(1, endpoint.host.size() - 2);
    const std::string port = address.substr(colon + 1);
    // Digits only, and at most five, so stoi cannot throw or overflow; the range check below then
    // rejects 0 and 70000.
    if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5)
        return std::nullopt;
    endpoint.port = std::stoi(port);
    if (endpoint.port <= 0 || endpoint.port > 65535)
        return std::nullopt;
    return endpoint;
}

std::optional<Endpoint> WaitForListening(ChildProcess &child, ChildProcess::Millis timeout)
{
    // The first line with the prefix decides: if it does not parse, the result is nothing and no
    // further lines are read.
    const auto line = child.WaitForLine(
        [](const std::string &l) { return l.compare(0, 10, "listening ") == 0; }, timeout);
    if (!line)
        return std::nullopt;
    return ParseListeningLine(*line);
}

} // namespace movratest
