// Runs a program as a child of a test: writes its standard input, reads its standard
// output line by line with a deadline, signals it, waits for it. Nothing here sleeps:
// every wait is a poll with a deadline. A child still running when the object goes is
// killed and reaped.
//
// Starting the first child makes the test process ignore SIGPIPE (a write to a child
// that has exited then fails instead of killing the test); children start with the
// default SIGPIPE handling.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace movratest {

struct ChildOptions {
    std::string workingDirectory;       // empty: the test's own
    std::vector<std::string> extraEnv;  // "NAME=value", added to (or replacing in) the test's environment
    bool stdinFromDevNull = false;      // otherwise a pipe the test writes with WriteStdin
    bool mergeStderr = false;           // read standard error lines with standard output
};

struct ExitStatus {
    bool exited = false; // true: ended by exit with `code`; false: killed by `signal`
    int code = 0;
    int signal = 0;
    bool Success() const { return exited && code == 0; }
};

struct Endpoint {
    std::string host;
    int port = 0;
};

class ChildProcess {
public:
    using Millis = std::chrono::milliseconds;

    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Starts `program` (a path, not searched in PATH) with `args`; false with a reason in
    // error() when it cannot be started.
    bool Start(const std::string &program, const std::vector<std::string> &args,
               const ChildOptions &options = {});

    bool WriteStdin(const std::string &bytes);
    bool WriteLine(const std::string &line) { return WriteStdin(line + "\n"); }
    void CloseStdin();

    // The next output line without its line end; nothing when none comes within `timeout`
    // or the output ended.
    std::optional<std::string> ReadLine(Millis timeout);
    // Reads lines until one satisfies `match` and returns it; the lines read on the way
    // are dropped (Transcript() keeps them all).
    std::optional<std::string> WaitForLine(const std::function<bool(const std::string &)> &match,
                                           Millis timeout);
    std::optional<std::string> WaitForLine(const std::string &exact, Millis timeout);
    // Every output line read so far, for failure messages.
    std::string Transcript() const;

    bool Signal(int signal);
    // Waits for the child to end; nothing when it is still running after `timeout`.
    std::optional<ExitStatus> Wait(Millis timeout);
    // SIGKILL and reap; harmless when it already ended.
    void Kill();

    bool Running() const { return m_pid > 0 && !m_status; }
    pid_t pid() const { return m_pid; }
    const std::string &error() const { return m_error; }

private:
    std::optional<std::string> TakeLine();
    bool Reap(bool block);
    void CloseAll();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    int m_stdin = -1;
    int m_stdout = -1;
    bool m_outputEnded = false;
    std::string m_buffer;
    std::vector<std::string> m_lines;
    std::optional<ExitStatus> m_status;
    std::string m_error;
};

// Reads lines until "listening HOST:PORT" (IPv6 as [HOST]:PORT) and returns the endpoint.
std::optional<Endpoint> WaitForListening(ChildProcess &child, ChildProcess::Millis timeout);

// Parses one "listening HOST:PORT" line.
std::optional<Endpoint> ParseListeningLine(const std::string &line);

} // namespace movratest
