// The alarm host client library: one TCP link to the host, read on a thread of its own,
// each host message handed to the program's callback in order, one at a time. A host
// that numbers its messages gets each acknowledged, and pings keep both sides sure the
// other is there (PROTOCOL.md).
#include "MovraClient.h"
#include "MovraClientCustody.h"

#include "movraclient/custody.h"
#include "platform/jsonptr.h"
#include "movraclient/netio.h"
#include "movraclient/wire.h"
#include "movraclient/xmlexport.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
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
// The last acknowledgement, sent while the link closes, is a few bytes too; the host
// then has this long to read it and close its side.
constexpr int kLastAckMs = 1000;
constexpr int kHostClosesMs = 500;

constexpr int kExportJson = 1;
constexpr int kExportXml = 2;

constexpr char kLinkRestored[] = "{\"message\":\"linkstate\",\"state\":\"restored\"}";
// Why a link whose host went silent was given up; the 15 s are movrawire::kSilenceLimitMs.
constexpr char kNoHeartbeat[] = "no heartbeat from the host for 15 s";
constexpr char kNoHello[] = "no hello from the host for 15 s";

using Clock = std::chrono::steady_clock;

// Which host and which of its numbered messages the callback on this thread is
// delivering; empty outside such a callback.
struct Origin {
    bool known = false;
    std::uint64_t host = 0;
    std::uint64_t seq = 0;
    std::uint64_t link = 0;      // the link it came on, counted in this process
    std::uint64_t helloNext = 0; // the number the host's hello on that link gave its next new message
};
thread_local Origin t_origin;

// The callback's integer for a numbered message: its number while an int holds it,
// -1 above that (get_message_origin gives the whole number).
int NumberAsValue(std::uint64_t seq)
{
    return seq <= static_cast<std::uint64_t>(INT_MAX) ? static_cast<int>(seq) : -1;
}

// The link-lost message with why the link went: {"message":"linkstate","state":"lost",
// "reason":"..."}. The program takes any message holding "alarm" or the GBK bytes of
// the device-information marker for one of those, so a reason that holds either is
// left out (all reasons are plain English texts of this library and the C library).
std::string LinkLostText(const std::string &reason)
{
    const movra::JsonPtr message(cJSON_CreateObject());
    cJSON_AddStringToObject(message.get(), "message", "linkstate");
    cJSON_AddStringToObject(message.get(), "state", "lost");
    const bool misleading = reason.find("alarm") != std::string::npos ||
                            reason.find("\xC9\xE8\xB1\xB8\xD0\xC5\xCF\xA2") != std::string::npos;
    if (!reason.empty() && !misleading)
        cJSON_AddStringToObject(message.get(), "reason", reason.c_str());
    return movra::PrintUnformatted(message.get());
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

// What the host's hello settled for the current link. Written by the reader with both
// the I/O and the link lock held; read under either.
struct LinkFacts {
    bool sequenced = false; // numbered messages, acknowledged
    bool heartbeat = false; // pings both ways; silence ends the link
    std::uint64_t host = 0;
};

// One connect call's link: the socket, its reader thread, the keeper thread that sends
// acknowledgements and pings, and the reconnects after drops.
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
    // Reader thread only: a host that had the heartbeat in force on an earlier link of
    // this session must say hello on every new one (the kernel of a stopped host still
    // accepts connections); only its hello restores the link.
    bool expectHello = false;

    // Ends every wait of the reader, the keeper and senders. What the program
    // acknowledged until now goes to the host first, then this side's end of the
    // stream; the reader closes the socket once the host has closed its side
    // (CloseAfterTheHost).
    void Stop(movracustody::HostMarks &marks)
    {
        stopping = true;
        stop.Raise();
        {
            std::lock_guard<std::mutex> lock(m_ioMutex);
            SendLastAck(marks);
            if (m_fd >= 0)
                shutdown(m_fd, SHUT_WR);
        }
        std::lock_guard<std::mutex> lock(m_linkMutex);
        m_keeperWake.notify_all();
    }

    // The reader thread, once stopped: waits (kHostClosesMs at most) until the host has
    // read everything and closed its side, then closes. A socket closed with bytes
    // of the host still unread (its pings) resets the link, and a reset makes the
    // host's kernel drop what it had not read yet: the last acknowledgement with it.
    void CloseAfterTheHost()
    {
        const int fd = m_fd; // only this thread changes it
        if (fd >= 0) {
            const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kHostClosesMs);
            char buffer[4096];
            for (;;) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0 || movranet::WaitFd(fd, POLLIN, m_neverStopped, static_cast<int>(left)) !=
                                     movranet::Ready::kReady)
                    break;
                const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                    break;
            }
        }
        CloseSocket();
    }

    // Only the connecting side and the reader thread change the socket. The client's
    // hello goes out before the lock is let go, so it is the first frame of every
    // link: a request made meanwhile waits for the lock and follows it. A host of
    // revision 1 skips the hello.
    void Attach(int fd)
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        m_fd = fd;
        SendLocked(movrawire::EncodeClientHello(movrawire::kAllFeatures), false);
    }
    int Socket() const { return m_fd; } // reader thread only
    // Closes the socket; says why when this side broke the link because something
    // could not be sent (the reader then saw the end of a stream that this side ended).
    std::string CloseSocket()
    {
        std::lock_guard<std::mutex> io(m_ioMutex);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
        m_ackSent = 0;
        {
            std::lock_guard<std::mutex> link(m_linkMutex);
            m_facts = LinkFacts{};
        }
        return std::exchange(m_sendFailure, {});
    }

    // Requests may come from any thread, the callback included; the reader never holds
    // this lock while it delivers, so a request from inside the callback cannot deadlock.
    bool SendRequest(const std::string &frame)
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        return SendLocked(frame, true);
    }
    // Reader thread, on the host's hello.
    void SetFacts(const LinkFacts &facts)
    {
        std::lock_guard<std::mutex> io(m_ioMutex);
        std::lock_guard<std::mutex> link(m_linkMutex);
        m_facts = facts;
        m_keeperWake.notify_all(); // the ping clock starts
    }
    LinkFacts Facts()
    {
        std::lock_guard<std::mutex> link(m_linkMutex);
        return m_facts;
    }

    // Sends what the program or the reader marked for acknowledgement on a numbered
    // link, as one cumulative ack, unless the host already has it.
    void FlushAck(movracustody::HostMarks &marks)
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (!m_facts.sequenced)
            return;
        const std::uint64_t acked = marks.Of(m_facts.host).acked;
        if (acked > m_ackSent && SendLocked(movrawire::EncodeAck(acked), false))
            m_ackSent = acked;
    }

    // While the link closes (m_ioMutex held): the newest number the program
    // acknowledged goes to the host, unless it has it, within a second.
    void SendLastAck(movracustody::HostMarks &marks)
    {
        if (m_fd < 0 || !m_facts.sequenced)
            return;
        const std::uint64_t acked = marks.Of(m_facts.host).acked;
        if (acked > m_ackSent && movranet::SendAll(m_fd, movrawire::EncodeAck(acked), kLastAckMs, m_neverStopped) ==
                                     movranet::Sent::kAll)
            m_ackSent = acked;
    }

    // Any thread: wakes the keeper to send the acknowledgement when the link is up and
    // numbered by `hostId`; false otherwise.
    bool WakeKeeperFor(std::uint64_t hostId)
    {
        std::lock_guard<std::mutex> lock(m_linkMutex);
        if (!m_facts.sequenced || m_facts.host != hostId || stopping)
            return false;
        m_keeperKicked = true;
        m_keeperWake.notify_all();
        return true;
    }

    // The keeper thread: sends acknowledgements the program made from other threads,
    // and a ping after kPingAfterMs without sending anything, also while a callback
    // blocks the reader. Returns once the session is stopped.
    void KeepUp(movracustody::HostMarks &marks)
    {
        std::unique_lock<std::mutex> lock(m_linkMutex);
        while (!stopping) {
            if (m_facts.heartbeat) {
                const auto due = LastSend() + std::chrono::milliseconds(movrawire::kPingAfterMs);
                m_keeperWake.wait_until(lock, due, [this] { return m_keeperKicked || stopping; });
            } else {
                m_keeperWake.wait(lock, [this] { return m_keeperKicked || stopping || m_facts.heartbeat; });
            }
            const bool kicked = std::exchange(m_keeperKicked, false);
            lock.unlock();
            if (kicked)
                FlushAck(marks);
            PingIfDue();
            lock.lock();
        }
    }

private:
    bool SendLocked(const std::string &frame, bool request)
    {
        if (m_fd < 0 || stopping)
            return false;
        const movranet::Sent sent = movranet::SendAll(m_fd, frame, kSendTimeoutMs, stop);
        if (sent == movranet::Sent::kAll) {
            m_lastSend = Clock::now().time_since_epoch().count();
            return true;
        }
        // A link that failed says why when the reader reads it; only the program's
        // requests are its own reason, as they always were. The next ping waits its
        // turn rather than trying again at once.
        if (sent == movranet::Sent::kError && !request) {
            m_lastSend = Clock::now().time_since_epoch().count();
            return false;
        }
        // Part of a frame may have gone out: the stream is broken, let the reader reconnect.
        m_sendFailure = request ? "a request could not be sent" : "the host takes nothing that is sent";
        shutdown(m_fd, SHUT_RDWR);
        return false;
    }

    void PingIfDue()
    {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        if (m_facts.heartbeat && Clock::now() - LastSend() >= std::chrono::milliseconds(movrawire::kPingAfterMs))
            SendLocked(movrawire::EncodePing(), false);
    }

    Clock::time_point LastSend() const { return Clock::time_point(Clock::duration(m_lastSend.load())); }

    std::mutex m_ioMutex;
    int m_fd = -1;
    const movranet::StopSignal m_neverStopped; // for the last acknowledgement, sent after the stop
    std::string m_sendFailure;     // guarded by m_ioMutex
    std::uint64_t m_ackSent = 0;   // on this link; guarded by m_ioMutex
    std::atomic<Clock::rep> m_lastSend{0};

    std::mutex m_linkMutex; // taken after m_ioMutex when both are held
    std::condition_variable m_keeperWake;
    bool m_keeperKicked = false; // guarded by m_linkMutex
    LinkFacts m_facts;           // see LinkFacts
};

struct Library {
    std::mutex mutex;
    tarq_zavik_client_callback callback = nullptr;
    int value = 0;
    std::shared_ptr<Session> session;
    // Threads of sessions stopped from their own callback; joined by a later call.
    std::vector<std::thread> retired;
    std::atomic<int> exportType{kExportJson};
    std::atomic<bool> ackDeferred{false};
    movracustody::HostMarks marks;
};

// Never destroyed: a reader thread may still be finishing while the process exits.
Library &Lib()
{
    static Library *library = new Library;
    return *library;
}

// Hands one text to the program; true when the callback was called and has returned.
// `origin` names a numbered message.
bool Deliver(Session &session, const std::string &text, const Origin &origin = {})
{
    Library &lib = Lib();
    tarq_zavik_client_callback callback;
    int value;
    {
        std::lock_guard<std::mutex> lock(lib.mutex);
        callback = lib.callback;
        value = origin.known ? NumberAsValue(origin.seq) : lib.value;
    }
    // Checked after taking the callback: whoever stops the session joins this thread, so a
    // callback that passes here has returned before disconnect/uninit return.
    if (callback == nullptr || session.stopping)
        return false;
    if (origin.known)
        lib.marks.Delivered(origin.host, origin.seq);
    t_origin = origin;
    if (lib.exportType == kExportXml) {
        const std::string xml = movraxml::JsonToXml(text);
        callback(xml.c_str(), value);
    } else {
        callback(text.c_str(), value);
    }
    t_origin = Origin{};
    return true;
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
            session.Attach(fd);
            session.backoff.LinkUp();
            // A stop that came while connecting may have missed the new socket.
            return !session.stopping;
        }
        if (session.stopping)
            return false;
    }
}

// Every host hello opens a link with a number of its own, from 1, for the life of
// the process.
std::atomic<std::uint64_t> g_links{0};

// The reader's view of one link.
struct LinkRun {
    bool announced = false; // the program knows the link is up (connect said so, or "restored")
    bool greeted = false;   // the host's hello came
    bool plain = false;     // a message without a number came first: a host of revision 1
    std::uint64_t host = 0; // of a numbered link
    std::uint64_t link = 0;      // its number, from the hello on
    std::uint64_t helloNext = 0; // the number the hello gave the host's next new message
    std::uint64_t lastSeq = 0;   // the number of the link's latest numbered message; 0 before the first
    Clock::time_point lastArrival = Clock::now();
};

// Tells the program the link is back, once per link.
void Announce(Session &session, LinkRun &run)
{
    if (run.announced)
        return;
    run.announced = true;
    Deliver(session, kLinkRestored);
}

// The host's hello: what is in force on the link. False for a hello too short to hold
// the host's id.
bool TakeHello(Session &session, LinkRun &run, const movrawire::Frame &frame)
{
    if (run.greeted)
        return true; // one hello per link counts
    movrawire::Hello hello;
    if (!movrawire::DecodeHello(frame, hello, true))
        return false;
    run.greeted = true;
    run.link = ++g_links;
    run.helloNext = hello.nextSeq;
    LinkFacts facts;
    facts.sequenced = (hello.features & movrawire::kFeatureSequenced) != 0;
    facts.heartbeat = (hello.features & movrawire::kFeatureHeartbeat) != 0;
    facts.host = hello.hostId;
    run.host = hello.hostId;
    if (facts.sequenced)
        Lib().marks.CheckNextNumber(hello.hostId, hello.nextSeq);
    session.SetFacts(facts);
    session.expectHello = facts.heartbeat;
    // What was acknowledged while the link was down goes first: the host forgets those
    // before it would send them again.
    session.FlushAck(Lib().marks);
    Announce(session, run);
    return true;
}

// Why a message's number breaks the link's order, empty when it keeps it. A host sends
// first what it kept, oldest first, then its new messages from the number its hello
// named: on one link the first number is at most that one, and each next number is
// one more than the last.
std::string OutOfOrder(const LinkRun &run, std::uint64_t seq)
{
    if (run.lastSeq == 0) {
        if (seq == 0)
            return "message number 0";
        if (seq > run.helloNext)
            return "message number " + std::to_string(seq) + " is above the hello's next number " +
                   std::to_string(run.helloNext);
        return std::string();
    }
    if (run.lastSeq == UINT64_MAX || seq != run.lastSeq + 1)
        return "message number " + std::to_string(seq) + " does not follow " + std::to_string(run.lastSeq);
    return std::string();
}

// A numbered message: delivered unless this process has delivered it already (the host
// sends again what it has no acknowledgement for).
void TakeSequenced(Session &session, LinkRun &run, movrawire::Frame &frame)
{
    Library &lib = Lib();
    const std::uint64_t seq = movrawire::DecodeSeq(frame);
    run.lastSeq = seq;
    const bool deferred = lib.ackDeferred;
    if (seq <= lib.marks.Of(run.host).delivered) {
        if (!deferred)
            lib.marks.Acknowledge(run.host, seq);
        return;
    }
    frame.payload.erase(0, 8);
    Origin origin;
    origin.known = true;
    origin.host = run.host;
    origin.seq = seq;
    origin.link = run.link;
    origin.helloNext = run.helloNext;
    // Acknowledged once the callback has returned, unless the program acknowledges.
    if (Deliver(session, frame.payload, origin) && !deferred)
        lib.marks.Acknowledge(run.host, seq);
}

// Reads frames until the link drops, saying why in `reason`; false when the session
// was stopped meanwhile.
bool ReadUntilDropped(Session &session, LinkRun &run, std::string &reason)
{
    // The client's hello went out with the link (Session::Attach).
    if (!session.expectHello)
        Announce(session, run);
    movrawire::FrameDecoder decoder;
    movrawire::Frame frame;
    std::string chunk(kReadChunk, '\0');
    while (!session.stopping) {
        const int fd = session.Socket();
        // A link with the heartbeat, or one whose hello is awaited, ends after a silence.
        const bool watched = run.greeted ? session.Facts().heartbeat : session.expectHello && !run.plain;
        int timeoutMs = -1;
        if (watched) {
            const auto left = run.lastArrival + std::chrono::milliseconds(movrawire::kSilenceLimitMs) - Clock::now();
            timeoutMs = static_cast<int>(std::max<long long>(
                0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        const movranet::Ready ready = movranet::WaitFd(fd, POLLIN, session.stop, timeoutMs);
        if (ready == movranet::Ready::kStopped)
            return false;
        if (ready == movranet::Ready::kTimeout) {
            reason = run.greeted ? kNoHeartbeat : kNoHello;
            return true;
        }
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
        run.lastArrival = Clock::now();
        decoder.Feed(chunk.data(), static_cast<std::size_t>(got));
        bool numbered = false;
        for (;;) {
            const auto result = decoder.Next(frame);
            if (result == movrawire::FrameDecoder::Result::kNeedMore)
                break;
            if (result == movrawire::FrameDecoder::Result::kError) {
                reason = "broken stream: " + decoder.Error();
                return true;
            }
            switch (frame.type) {
            case movrawire::kMessage:
                if (!run.greeted) {
                    // A host of revision 1 (perhaps one that replaced a newer one).
                    run.plain = true;
                    session.expectHello = false;
                    Announce(session, run);
                }
                Deliver(session, frame.payload);
                break;
            case movrawire::kSequenced:
                if (!run.greeted || !session.Facts().sequenced) {
                    reason = "broken stream: numbered message before the hello";
                    return true;
                }
                if (const std::string wrong = OutOfOrder(run, movrawire::DecodeSeq(frame)); !wrong.empty()) {
                    reason = "broken stream: " + wrong;
                    return true;
                }
                TakeSequenced(session, run, frame);
                numbered = true;
                break;
            case movrawire::kHello:
                if (!TakeHello(session, run, frame)) {
                    reason = "broken stream: hello too short";
                    return true;
                }
                break;
            default:
                // Pings only had to arrive; other types are for newer hosts, and
                // skipping them keeps the link usable.
                break;
            }
            if (session.stopping)
                return false;
        }
        // One cumulative acknowledgement for all the numbered messages of this read.
        if (numbered && !Lib().ackDeferred)
            session.FlushAck(Lib().marks);
    }
    return false;
}

// `connected` is false when the first connect failed: the link is then restored as
// after a drop, without the lost message the program never had a link for.
void ReaderMain(const std::shared_ptr<Session> &session, bool connected)
{
    std::thread keeper([&session] { session->KeepUp(Lib().marks); });
    bool announced = connected;
    bool up = connected || Reconnect(*session);
    std::string reason;
    while (up) {
        LinkRun run;
        run.announced = announced;
        if (!ReadUntilDropped(*session, run, reason))
            break;
        session->backoff.LinkDown();
        if (std::string failure = session->CloseSocket(); !failure.empty())
            reason = std::move(failure);
        if (session->stopping)
            break;
        // A link the program was never told of (no hello came) goes without a word.
        if (run.announced)
            Deliver(*session, LinkLostText(reason));
        announced = false;
        up = Reconnect(*session);
    }
    session->CloseAfterTheHost();
    // Every way out of the loop above is a stop, which also ends the keeper.
    keeper.join();
}

// Stops a session and waits for its thread, unless this is that thread (a call from
// inside the callback): then the thread ends by itself once the callback returns.
void Retire(const std::shared_ptr<Session> &session)
{
    if (!session)
        return;
    Library &lib = Lib();
    session->Stop(lib.marks);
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

// Inside the callback of a numbered message: two facts of its origin, where the
// program asked for them (null pointers are skipped); 0 anywhere else.
int TellOrigin(unsigned long long *first, std::uint64_t firstValue, unsigned long long *second,
               std::uint64_t secondValue)
{
    if (!t_origin.known)
        return 0;
    if (first != nullptr)
        *first = firstValue;
    if (second != nullptr)
        *second = secondValue;
    return 1;
}

int SendToHost(const std::string &frame)
{
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(Lib().mutex);
        session = Lib().session;
    }
    return session && session->SendRequest(frame) ? 1 : 0;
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
        session->Attach(fd);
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

MOVRA_CLIENT_API int tarq_zavik_client_get_message_origin(unsigned long long *host, unsigned long long *seq)
{
    return TellOrigin(host, t_origin.host, seq, t_origin.seq);
}

MOVRA_CLIENT_API int tarq_zavik_client_get_message_link(unsigned long long *link, unsigned long long *next)
{
    return TellOrigin(link, t_origin.link, next, t_origin.helloNext);
}

MOVRA_CLIENT_API int tarq_zavik_client_set_ack_mode(int deferred)
{
    if (deferred != 0 && deferred != 1)
        return 0;
    Lib().ackDeferred = deferred == 1;
    return 1;
}

MOVRA_CLIENT_API int tarq_zavik_client_acknowledge(unsigned long long host, unsigned long long seq)
{
    // Kept even while the link is down: the next hello of that host is followed by it.
    if (!Lib().marks.Acknowledge(host, seq))
        return 0;
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(Lib().mutex);
        session = Lib().session;
    }
    return session && session->WakeKeeperFor(host) ? 1 : 0;
}

} // extern "C"
