// The alarm host client library: one TCP link to the host, read on a thread of its own,
// each host message handed to the program's callback in order, one at a time.
#include "hostlink/MovraClient.h"

#include "movraclient/jsonptr.h"
#include "movraclient/netio.h"
#include "movraclient/wire.h"
#include "movraclient/xmlexport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kDefaultConnectTimeoutMs = 3000;
constexpr int kFirstRetryDelayMs = 200;
constexpr int kMaxRetryDelayMs = 5000;
// Only a link that stayed up this long earns the first, short wait again.
constexpr std::chrono::seconds kSteadyLink{30};
// A request is a few bytes; if the host has not taken them by then, the link is dead.
constexpr int kSendTimeoutMs = 3000;
constexpr std::size_t kReadChunk = 64 * 1024;

constexpr int kExportJson = 1;
constexpr int kExportXml = 2;

constexpr char kLinkRestored[] = "{\"message\":\"linkstate\",\"state\":\"restored\"}";

// The link-lost message with why the link went: {"message":"linkstate","state":"lost",
// "reason":"..."}. The program takes any message holding "alarm" or the GBK bytes of
// the device-information marker for one of those, so a reason that holds either is
// left out (all reasons are plain English texts of this library and the C library).
std::string LinkLostText(const std::string &reason)
{
    const movrajson::JsonPtr message(cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "message", "linkstate");
    cJSON_AddStringToObject(message.get(), "state", "lost");
    const bool misleading = reason.find("alarm") != std::string::npos ||
                            reason.find("\xC9\xE8\xB1\xB8\xD0\xC5\xCF\xA2") != std::string::npos;
    if (!reason.empty() && !misleading)
        cJSON_AddStringToObject(message.get(), "reason", reason.c_str());
    return movrajson::PrintUnformatted(message.get());
}

// The C library's English text for an error number, whatever the locale.
std::string ErrorText(int error)
{
    const char *text = strerrordesc_np(error);
    return text != nullptr ? text : "error " + std::to_string(error);
}

// The wait before each reconnect attempt: 200 ms, doubled after every attempt, a
// successful one too, up to 5 s. A link that drops before it has stayed up 30 s goes
// on from the doubled wait, so a host that accepts and closes at once is tried every
// 5 s rather than every 200 ms; one that stayed up longer starts again at 200 ms.
class Backoff {
public:
    using Clock = std::chrono::steady_clock;

    int NextDelayMs()
    {
        const int delayMs = m_delayMs;
        m_delayMs = std::min(delayMs * 2, kMaxRetryDelayMs);
        return delayMs;
    }
    void LinkUp() { m_upSince = Clock::now(); }
    void LinkDown()
    {
        if (Clock::now() - m_upSince >= kSteadyLink)
            m_delayMs = kFirstRetryDelayMs;
    }

private:
    int m_delayMs = kFirstRetryDelayMs;
    Clock::time_point m_upSince;
};

// One connect call's link: the socket, its reader thread and the reconnects after drops.
class Session {
public:
    Session(std::string hostName, int portNumber, int connectTimeoutMs)
        : host(std::move(hostName)), port(portNumber), timeoutMs(connectTimeoutMs)
    {
    }
    ~Session()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const std::string host;
    const int port;
    const int timeoutMs;
    movranet::StopSignal stop;
    std::atomic<bool> stopping{false};
    std::thread thread; // guarded by the library mutex
    Backoff backoff;    // the connecting call until it starts the reader thread, then that thread

    // Ends every wait of the reader and of senders; a blocked read also sees the shutdown.
    void Stop()
    {
        stopping = true;
        stop.Raise();
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_fd >= 0)
            shutdown(m_fd, SHUT_RDWR);
    }

    // Only the connecting side and the reader thread change the socket.
    void SetSocket(int fd)
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_fd = fd;
    }
    int Socket() const { return m_fd; } // reader thread only
    // Closes the socket; true when a request could not be sent on it (the reader then
    // saw the end of a stream that this side broke).
    bool CloseSocket()
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        return std::exchange(m_sendFailed, false);
    }

    // Requests may come from any thread, the callback included; the reader never holds
    // this lock while it delivers, so a request from inside the callback cannot deadlock.
    bool Send(const std::string &frame)
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_fd < 0 || stopping)
            return false;
        if (movranet::SendAll(m_fd, frame, kSendTimeoutMs, stop))
            return true;
        // Part of a frame may have gone out: the stream is broken, let the reader reconnect.
        m_sendFailed = true;
        shutdown(m_fd, SHUT_RDWR);
        return false;
    }

private:
    std::mutex m_ioMutex;
    int m_fd = -1;
    bool m_sendFailed = false; // guarded by m_ioMutex
};

struct Library {
    std::mutex mutex;
    tarq_zavik_client_callback callback = nullptr;
    int value = 0;
    std::shared_ptr<Session> session;
    // Threads of sessions stopped from their own callback; joined by a later call.
    std::vector<std::thread> retired;
    std::atomic<int> exportType{kExportJson};
};

// Never destroyed: a reader thread may still be finishing while the process exits.
Library &Lib()
{
    static Library *library = new Library;
    return *library;
}

void Deliver(Session &session, const std::string &text)
{
    Library &lib = Lib();
    tarq_zavik_client_callback callback;
    int value;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        callback = lib.callback;
        value = lib.value;
    }
    // Checked after taking the callback: whoever stops the session joins this thread, so a
    // callback that passes here has returned before disconnect/uninit return.
    if (callback == nullptr || session.stopping)
        return;
    if (lib.exportType == kExportXml) {
        const std::string xml = movraxml::JsonToXml(text);
        callback(xml.c_str(), value);
    } else {
        callback(text.c_str(), value);
    }
}

// Waits and retries, each wait as the back-off says, until connected (true) or
// stopped (false).
bool Reconnect(Session &session)
{
    for (;;) {
        if (session.stop.WaitFor(session.backoff.NextDelayMs()))
            return false;
        const int fd = movranet::ConnectTcp(session.host, session.port, session.timeoutMs, session.stop);
        if (fd >= 0) {
            session.SetSocket(fd);
            session.backoff.LinkUp();
            // A stop that came while connecting may have missed the new socket.
            return !session.stopping;
        }
        if (session.stopping)
            return false;
    }
}

// Reads frames until the link drops, saying why in `reason`; false when the session
// was stopped meanwhile.
bool ReadUntilDropped(Session &session, std::string &reason)
{
    movrawire::FrameDecoder decoder;
    movrawire::Frame frame;
    std::string chunk(kReadChunk, '\0');
    while (!session.stopping) {
        const int fd = session.Socket();
        const movranet::Ready ready = movranet::WaitFd(fd, POLLIN, session.stop, -1);
        if (ready == movranet::Ready::kStopped)
            return false;
        if (ready == movranet::Ready::kError) {
            reason = ErrorText(errno);
            return true;
        }
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (got < 0) {
            reason = ErrorText(errno);
            return true;
        }
        if (got == 0) {
            reason = "closed by the host";
            return true;
        }
        decoder.Feed(chunk.data(), static_cast<std::size_t>(got));
        for (;;) {
            const auto result = decoder.Next(frame);
            if (result == movrawire::FrameDecoder::Result::kNeedMore)
                break;
            if (result == movrawire::FrameDecoder::Result::kError) {
                reason = "broken stream: " + decoder.Error();
                return true;
            }
            // Other frame types are for newer hosts; skipping them keeps the link usable.
            if (frame.type == movrawire::kMessage)
                Deliver(session, frame.payload);
            if (session.stopping)
                return false;
        }
    }
    return false;
}

// `connected` is false when the first connect failed: the link is then restored as
// after a drop, without the lost message the program never had a link for.
void ReaderMain(const std::shared_ptr<Session> &session, bool connected)
{
    if (!connected) {
        if (!Reconnect(*session)) {
            session->CloseSocket();
            return;
        }
        Deliver(*session, kLinkRestored);
    }
    std::string reason;
    while (ReadUntilDropped(*session, reason)) {
        session->backoff.LinkDown();
        if (session->CloseSocket())
            reason = "a request could not be sent";
        if (session->stopping)
            break;
        Deliver(*session, LinkLostText(reason));
        if (!Reconnect(*session))
            break;
        Deliver(*session, kLinkRestored);
    }
    session->CloseSocket();
}

// Stops a session and waits for its thread, unless this is that thread (a call from
// inside the callback): then the thread ends by itself once the callback returns.
void Retire(const std::shared_ptr<Session> &session)
{
    if (!session)
        return;
    session->Stop();
    Library &lib = Lib();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        thread = std::move(session->thread);
    }
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> lock(lib.mutex);
        lib.retired.push_back(std::move(thread));
    } else {
        thread.join();
    }
}

void JoinRetired()
{
    Library &lib = Lib();
    std::vector<std::thread> toJoin;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        auto self = std::partition(lib.retired.begin(), lib.retired.end(), [](const std::thread &t) {
            return t.get_id() == std::this_thread::get_id();
        });
        std::move(self, lib.retired.end(), std::back_inserter(toJoin));
        lib.retired.erase(self, lib.retired.end());
    }
    for (std::thread &thread : toJoin)
        thread.join();
}

int SendToHost(const std::string &frame)
{
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(Lib().mutex);
        session = Lib().session;
    }
    return session && session->Send(frame) ? 1 : 0;
}

} // namespace

extern "C" {

MOVRA_CLIENT_API int tarq_zavik_client_init(tarq_zavik_client_callback callback, int value)
{
    if (callback == nullptr)
        return 0;
    std::lock_guard<std::mutex> lock(Lib().mutex);
    Lib().callback = callback;
    Lib().value = value;
    return 1;
}

MOVRA_CLIENT_API int tarq_zavik_client_connect(const char *ip, int port, int timeout)
{
    if (ip == nullptr || *ip == '\0' || port <= 0 || port > 65535)
        return 0;
    auto session = std::make_shared<Session>(ip, port, timeout > 0 ? timeout : kDefaultConnectTimeoutMs);
    if (!session->stop.Valid())
        return 0;

    // The new link replaces any old one; registering it before connecting lets a
    // disconnect from another thread cut the connect short.
    Library &lib = Lib();
    std::shared_ptr<Session> old;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        old = std::exchange(lib.session, session);
    }
    Retire(old);
    JoinRetired();

    const int fd = movranet::ConnectTcp(session->host, session->port, session->timeoutMs, session->stop);
    std::lock_guard<std::mutex> lock(lib.mutex);
    if (session->stopping || lib.session != session) {
        if (fd >= 0)
            close(fd);
        if (lib.session == session)
            lib.session.reset();
        return 0;
    }
    // A host that is not up yet (a service started at boot before it) is tried again in
    // the background until it answers or disconnect/uninit stop the session.
    if (fd >= 0) {
        session->SetSocket(fd);
        session->backoff.LinkUp();
    }
    session->thread = std::thread(ReaderMain, session, fd >= 0);
    return fd >= 0 ? 1 : 0;
}

MOVRA_CLIENT_API int tarq_zavik_client_set_export_type(int type)
{
    if (type != kExportJson && type != kExportXml)
        return 0;
    Lib().exportType = type;
    return 1;
}

MOVRA_CLIENT_API int tarq_zavik_client_get_machine_areainfo(int connect)
{
    return SendToHost(movrawire::EncodeAreaInfo(connect));
}

MOVRA_CLIENT_API int tarq_zavik_client_operate_place(int connect, int type, int number)
{
    return SendToHost(movrawire::EncodeOperation(movrawire::kPlace, connect, type, number));
}

MOVRA_CLIENT_API int tarq_zavik_client_operate_remove(int connect, int type, int number)
{
    return SendToHost(movrawire::EncodeOperation(movrawire::kRemove, connect, type, number));
}

MOVRA_CLIENT_API int tarq_zavik_client_disconnect(void)
{
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(Lib().mutex);
        session = std::move(Lib().session);
    }
    Retire(session);
    JoinRetired();
    return 1;
}

MOVRA_CLIENT_API int tarq_zavik_client_uninit(void)
{
    tarq_zavik_client_disconnect();
    std::lock_guard<std::mutex> lock(Lib().mutex);
    Lib().callback = nullptr;
    Lib().value = 0;
    return 1;
}

} // extern "C"
