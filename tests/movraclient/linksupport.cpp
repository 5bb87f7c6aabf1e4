/*
 * Gives the link tests both ends of a connection: a recorder for what the library's callback
 * receives, and several peers for the library to connect to. The fixture starts the simulator
 * first, then registers the recorder's static callback. A line sent to the simulator can come back
 * as a callback message, which is stored under a mutex and announced through a condition variable,
 * so that the test thread can wait for it by index. The hand-driven peer and the stalled listener
 * work on plain loopback sockets instead.
 */
#include "linksupport.h"

#include "MovraClient.h"
#include "MovraClientCustody.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace linktest {

namespace {

using Clock = std::chrono::steady_clock;

// Takes an absolute deadline, so that a poll restarted after EINTR does not lengthen the wait.
// Once the deadline has passed the timeout is 0, which still checks the socket once. A hang-up or
// socket error also makes poll return 1, so true means that the next recv or accept will not wait,
// not that there is data.
bool WaitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd, POLLIN, 0};
        const int rc = poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        if (rc < 0 && errno == EINTR)
            continue;
        return rc > 0;
    }
}

} // namespace

// A namespace-scope const has internal linkage by default; the extern declaration in the header is
// what makes this array visible to the test files.
const char kScenario[] = u8R"({
  "connect": 1,
  "基本分区": [
    {"areaNo": "1", "areaName": "办公区", "防区": [{"zoneNo": "1", "zoneName": "前门"}, {"zoneNo": "2", "zoneName": "后窗"}]},
    {"areaNo": "2", "areaName": "仓库", "防区": [{"zoneNo": "6", "zoneName": "红外探测器"}]}
  ],
  "键盘分区": [
    {"dkAreaNo": "1", "dkAreaName": "一楼键盘", "防区或从分区": [{"dkZoneNo": "2", "dkZoneName": "后窗"}]}
  ]
})";

Inbox &Inbox::Instance()
{
    static Inbox inbox;
    return inbox;
}

// Runs on whichever thread the library calls from. The origin and link are queried here because
// they describe the message being delivered. The library takes a plain function pointer, so the
// recorder is reached through Instance() rather than a context argument.
void Inbox::Callback(const char *text, int value)
{
    Inbox &inbox = Instance();
    const std::string copy = text;
    Delivery delivery{copy, value, std::this_thread::get_id()};
    // Separate locals are needed because the library writes through unsigned long long pointers,
    // and std::uint64_t may be a different type of the same width.
    unsigned long long host = 0;
    unsigned long long seq = 0;
    delivery.numbered = tarq_zavik_client_get_message_origin(&host, &seq) == 1;
    delivery.host = host;
    delivery.seq = seq;
    unsigned long long link = 0;
    unsigned long long next = 0;
    if (tarq_zavik_client_get_message_link(&link, &next) == 1) {
        delivery.link = link;
        delivery.helloNext = next;
    }
    Hook hook;
    {
        std::lock_guard<std::mutex> lock(inbox.m_mutex);
        // Copied under the lock but run after it is released: a hook may then block, or use the
        // Inbox itself, without deadlocking on m_mutex, and a SetHook or Reset meanwhile cannot
        // destroy the function being run.
        hook = inbox.m_hook;
    }
    if (hook)
        hook(copy);
    {
        std::lock_guard<std::mutex> lock(inbox.m_mutex);
        inbox.m_deliveries.push_back(delivery);
    }
    inbox.m_changed.notify_all();
}

// Indexes taken from Count() or a wait before this call no longer refer to the same messages.
void Inbox::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_deliveries.clear();
    m_hook = nullptr;
}

void Inbox::SetHook(Hook hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_hook = std::move(hook);
}

std::size_t Inbox::Count()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries.size();
}

std::vector<Delivery> Inbox::All()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_deliveries;
}

std::vector<std::string> Inbox::Texts()
{
    std::vector<std::string> texts;
    for (const Delivery &d : All())
        texts.push_back(d.text);
    return texts;
}

// The predicate is checked before sleeping, so messages that arrived earlier count, and once more
// at the timeout.
bool Inbox::WaitForCount(std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_deliveries.size() >= count; });
}

std::optional<std::size_t> Inbox::WaitForText(const std::string &text, std::size_t from,
                                              std::chrono::milliseconds timeout)
{
    return WaitFor([&text](const std::string &t) { return t == text; }, from, timeout);
}

// The matcher runs with m_mutex held, so it must not call back into the Inbox. With from = 3 and
// five messages stored, it sees indexes 3 and 4, and the next wake begins at 5.
std::optional<std::size_t> Inbox::WaitFor(const std::function<bool(const std::string &)> &match,
                                          std::size_t from, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    std::optional<std::size_t> found;
    // Each wake looks only at what arrived since the last: a flood of 200,000 messages
    // must not be scanned again from the start at every delivery.
    std::size_t next = from;
    m_changed.wait_for(lock, timeout, [&] {
        for (; next < m_deliveries.size(); ++next) {
            if (match(m_deliveries[next].text)) {
                found = next;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Reads the simulator's opening output in the order it is printed: the listening line, then the
// host id line. Without MOVRA_BIN_DIR the program is looked up in bin under the working directory.
bool SimulatedHost::Start(const std::string &scenarioPath, int port, const std::vector<std::string> &extraArgs)
{
    const char *binDir = std::getenv("MOVRA_BIN_DIR");
    const std::string program = std::string(binDir != nullptr ? binDir : "bin") + "/movra-hostsim";
    std::vector<std::string> args{"--port", std::to_string(port)};
    if (!scenarioPath.empty()) {
        args.push_back("--scenario");
        args.push_back(scenarioPath);
    }
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    if (!m_process.Start(program, args))
        return false;
    const auto endpoint = movratest::WaitForListening(m_process, kWait);
    if (!endpoint)
        return false;
    m_port = endpoint->port;
    m_hostId = 0;
    const auto protocol = std::find(extraArgs.begin(), extraArgs.end(), "--protocol");
    // A host started with "--protocol 1" is not expected to print a host id, and waiting for one
    // would use up kWait and fail the start. The second end check keeps protocol[1] in range when
    // the option is the last argument.
    const bool firstRevision = protocol != extraArgs.end() && protocol + 1 != extraArgs.end() && protocol[1] == "1";
    if (!firstRevision) {
        const auto line = m_process.ReadLine(kWait);
        if (!line || line->rfind("host id ", 0) != 0)
            return false;
        // Skips the 8 characters of "host id " and reads the rest as hexadecimal: "host id 2a"
        // gives 42.
        m_hostId = std::strtoull(line->c_str() + 8, nullptr, 16);
    }
    return true;
}

bool SimulatedHost::Expect(const std::string &line, std::chrono::milliseconds timeout)
{
    return m_process.WaitForLine(line, timeout).has_value();
}

BarePeer::BarePeer()
{
    m_listen = movratest::BindLoopback(m_port);
    if (m_listen >= 0 && listen(m_listen, 4) != 0) {
        close(m_listen);
        m_listen = -1;
    }
}

BarePeer::~BarePeer()
{
    CloseClient();
    if (m_listen >= 0)
        close(m_listen);
}

// A host reads what its client sent (the hello) before it closes: a socket closed with
// unread bytes, or one that bytes reach after it closed, resets the link instead of
// ending it. The library says hello as soon as it is connected, so wait for that first.
void BarePeer::CloseClient()
{
    if (m_client < 0)
        return;
    WaitReadable(m_client, Clock::now() + std::chrono::seconds(2));
    char buffer[4096];
    while (recv(m_client, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    close(m_client);
    m_client = -1;
}

// The timeout starts after the previous client is closed, which can itself take up to two seconds.
// Resetting the decoder keeps a half-received frame of the old connection from joining the bytes
// of the new one.
bool BarePeer::Accept(std::chrono::milliseconds timeout)
{
    CloseClient();
    if (m_listen < 0 || !WaitReadable(m_listen, Clock::now() + timeout))
        return false;
    m_client = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    m_decoder.Reset();
    return m_client >= 0;
}

// Asks the decoder before reading the socket, since one recv may have brought several frames. The
// single deadline covers all the reads that a frame needs.
std::optional<movrawire::Frame> BarePeer::ReadFrame(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    movrawire::Frame frame;
    for (;;) {
        switch (m_decoder.Next(frame)) {
        case movrawire::FrameDecoder::Result::kFrame:
            return frame;
        case movrawire::FrameDecoder::Result::kError:
            return std::nullopt;
        case movrawire::FrameDecoder::Result::kNeedMore:
            break;
        }
        char buffer[4096];
        if (m_client < 0 || !WaitReadable(m_client, deadline))
            return std::nullopt;
        const ssize_t n = recv(m_client, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        m_decoder.Feed(buffer, static_cast<std::size_t>(n));
    }
}

bool BarePeer::Send(const std::string &bytes)
{
    std::size_t done = 0;
    while (m_client >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default
        // SIGPIPE would end the whole test process. A short write continues from done.
        const ssize_t n = send(m_client, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return m_client >= 0;
}

// Throws away whatever arrives while waiting, so those bytes never reach ReadFrame. A reset counts
// as closed just like an orderly end.
bool BarePeer::WaitForClose(std::chrono::milliseconds timeout)
{
    const Clock::time_point deadline = Clock::now() + timeout;
    char buffer[4096];
    while (m_client >= 0 && WaitReadable(m_client, deadline)) {
        const ssize_t n = recv(m_client, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EINTR))
            return true;
    }
    return false;
}

StalledListener::StalledListener()
{
    m_listen = movratest::BindLoopback(m_port);
    if (m_listen < 0 || listen(m_listen, 0) != 0)
        return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(m_port));
    const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes this handshake without an accept, so the connection stays in the queue
    // and fills it. If it fails, m_filler remains -1 and Ok() reports that the listener is
    // unusable.
    if (filler >= 0 && connect(filler, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        m_filler = filler;
    else if (filler >= 0)
        close(filler);
}

StalledListener::~StalledListener()
{
    if (m_filler >= 0)
        close(m_filler);
    if (m_listen >= 0)
        close(m_listen);
}

void HostLinkTest::SetUp()
{
    Inbox::Instance().Reset();
    movratest::WriteFileBytes(m_dir.file("scenario.json"), kScenario);
    ASSERT_TRUE(m_host.Start(m_dir.file("scenario.json").string(), 0, HostArgs()))
        << m_host.Process().error() << m_host.Transcript();
    ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
    ASSERT_EQ(tarq_zavik_client_set_export_type(1), 1);
}

// GoogleTest calls this even when SetUp stopped at a failed assertion, so uninit can run without a
// successful init. The Inbox outlives each test, hence the reset.
void HostLinkTest::TearDown()
{
    tarq_zavik_client_uninit();
    Inbox::Instance().Reset();
}

// Waits for the simulator's own line as well, so that later commands reach a host that has seen
// its client. A failed ASSERT returns from this helper only; the calling test goes on.
void HostLinkTest::Connect()
{
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", m_host.Port(), 2000), 1);
    ASSERT_TRUE(m_host.Expect("client connected")) << m_host.Transcript();
}

void HostLinkTest::RoundTrip(const std::string &line, const std::string &expected)
{
    // Counted before sending, so a fast reply is not missed and an equal message from earlier does
    // not match: with 3 recorded, the search starts at index 3.
    const std::size_t before = Inbox::Instance().Count();
    ASSERT_TRUE(m_host.Send(line));
    ASSERT_TRUE(Inbox::Instance().WaitForText(expected, before)) << line;
}

} // namespace linktest
