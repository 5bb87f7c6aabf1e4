#include "movraclient/netio.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace movranet {

namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void SetOption(int fd, int level, int name, int value)
{
    // Best effort: a socket without these still works.
    (void)setsockopt(fd, level, name, &value, sizeof value);
}

// A host that vanishes without closing (power cut, cable, a dead route) is noticed
// within 30 s, whether the link was idle or a request was waiting for its
// acknowledgement. An idle link sends a keep-alive probe after 5 s of silence and
// every 5 s after; the link ends once what it sent, probe or request, has gone
// unacknowledged for 15 s. So an idle link is lost 15 s after the host's last
// segment, and a request sent into the silence at most 15 s after it was sent:
// 30 s at worst. Keep-alive alone waits while a request is unacknowledged, and the
// kernel then retransmits for about 15 minutes before it gives up.
constexpr int kKeepAliveIdleS = 5;
constexpr int kKeepAliveIntervalS = 5;
constexpr int kKeepAliveProbes = 2; // the same 15 s where the user timeout is not known
constexpr int kUnacknowledgedLimitMs = 15000;

void TuneSocket(int fd)
{
    SetOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    SetOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalS);
    SetOption(fd, IPPROTO_TCP, TCP_KEEPCNT, kKeepAliveProbes);
    SetOption(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, kUnacknowledgedLimitMs);
}

// Connecting on loopback to a port nobody listens on can, rarely, pick that same port as
// the local end and connect the socket to itself; that is no host.
bool ConnectedToItself(int fd)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0 &&
           getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0 && localLength == peerLength &&
           std::memcmp(&local, &peer, localLength) == 0;
}

struct AddrInfoList {
    addrinfo *head = nullptr;
    ~AddrInfoList()
    {
        if (head != nullptr)
            freeaddrinfo(head);
    }
};

} // namespace

StopSignal::StopSignal() : m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal()
{
    if (m_fd >= 0)
        close(m_fd);
}

void StopSignal::Raise()
{
    const std::uint64_t one = 1;
    // The counter only has to become non-zero; EAGAIN (already huge) is fine.
    (void)!write(m_fd, &one, sizeof one);
}

bool StopSignal::WaitFor(int timeoutMs) const
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p{m_fd, POLLIN, 0};
        const int rc = poll(&p, 1, RemainingMs(deadline));
        if (rc > 0)
            return true;
        if (rc == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

Ready WaitFd(int fd, short events, const StopSignal &stop, int timeoutMs)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pollfd p[2] = {{stop.Fd(), POLLIN, 0}, {fd, events, 0}};
        const int rc = poll(p, 2, timeoutMs < 0 ? -1 : RemainingMs(deadline));
        if (rc < 0) {
            if (errno == EINTR)
                continue;
            return Ready::kError;
        }
        if (p[0].revents != 0)
            return Ready::kStopped;
        if (rc == 0)
            return Ready::kTimeout;
        // Errors and hang-ups count as ready: the following read or write reports them.
        return Ready::kReady;
    }
}

int ConnectTcp(const std::string &host, int port, int timeoutMs, const StopSignal &stop)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    AddrInfoList list;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list.head) != 0)
        return -1;

    for (const addrinfo *ai = list.head; ai != nullptr; ai = ai->ai_next) {
        const int remaining = RemainingMs(deadline);
        if (remaining <= 0)
            return -1;
        const int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0)
            continue;
        Ready ready = Ready::kReady;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            if (errno != EINPROGRESS && errno != EINTR) {
                close(fd);
                continue;
            }
            ready = WaitFd(fd, POLLOUT, stop, remaining);
            int error = 0;
            socklen_t length = sizeof error;
            if (ready == Ready::kReady &&
                (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0))
                ready = Ready::kError;
        }
        if (ready == Ready::kReady && !ConnectedToItself(fd)) {
            TuneSocket(fd);
            return fd;
        }
        close(fd);
        if (ready == Ready::kStopped || ready == Ready::kTimeout)
            return -1;
    }
    return -1;
}

Sent SendAll(int fd, std::string_view data, int timeoutMs, const StopSignal &stop)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!data.empty()) {
        const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return Sent::kError;
        const int remaining = RemainingMs(deadline);
        if (remaining <= 0)
            return Sent::kTimeout;
        switch (WaitFd(fd, POLLOUT, stop, remaining)) {
        case Ready::kReady:
            break;
        case Ready::kStopped:
            return Sent::kStopped;
        case Ready::kTimeout:
            return Sent::kTimeout;
        case Ready::kError:
            return Sent::kError;
        }
    }
    return Sent::kAll;
}

} // namespace movranet
