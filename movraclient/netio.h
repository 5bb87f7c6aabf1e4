// Socket helpers of the client library: every wait also ends when the link is stopped.
#pragma once

#include <string>
#include <string_view>

namespace movranet {

// An eventfd that stays raised once raised, so every later wait on it ends at once.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal &) = delete;
    StopSignal &operator=(const StopSignal &) = delete;

    bool Valid() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    void Raise();
    // Waits up to timeoutMs; true when raised (at once if it already was).
    bool WaitFor(int timeoutMs) const;

private:
    int m_fd;
};

enum class Ready { kReady, kStopped, kTimeout, kError };

// Waits until `fd` has one of `events`, the signal is raised or timeoutMs pass (-1: no limit).
Ready WaitFd(int fd, short events, const StopSignal &stop, int timeoutMs);

// Connects to host:port (numeric IPv4/IPv6 or a host name) within timeoutMs, trying each
// address in turn. Returns a non-blocking socket, or -1.
int ConnectTcp(const std::string &host, int port, int timeoutMs, const StopSignal &stop);

enum class Sent { kAll, kError, kTimeout, kStopped };

// Writes all of `data` within timeoutMs. kError: the socket failed (errno says why);
// after kTimeout or kStopped part of `data` may have gone out.
Sent SendAll(int fd, std::string_view data, int timeoutMs, const StopSignal &stop);

} // namespace movranet
