// Helpers of the library's link tests: a recorder behind the data callback, the host
// simulator as a child process, and a bare TCP peer for byte streams no real host sends.
#pragma once

#include "support/loopback.h"

#include "movraclient/wire.h"

#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace linktest {

using namespace std::chrono_literals;

// Generous: these only bound how long a broken build takes to fail.
constexpr std::chrono::milliseconds kWait = 15s;

constexpr int kValue = 7; // given to init, expected back in every callback
constexpr char kXmlHead[] = "<?xml version=\"1.0\" encoding=\"GBK\"?>";
// The link-lost message names why the link went.
inline std::string LostBecause(const std::string &reason)
{
    return "{\"message\":\"linkstate\",\"state\":\"lost\",\"reason\":\"" + reason + "\"}";
}
// A link-lost message with any reason (a killed host may close or reset the link).
inline bool IsLost(const std::string &text)
{
    return text.rfind("{\"message\":\"linkstate\",\"state\":\"lost\",\"reason\":\"", 0) == 0;
}
constexpr char kRestored[] = "{\"message\":\"linkstate\",\"state\":\"restored\"}";

// The scenario every fixture host runs (UTF-8): a few areas and zones, no timed messages.
extern const char kScenario[];

struct Delivery {
    std::string text;
    int value = 0;
    std::thread::id thread;
    // What tarq_zavik_client_get_message_origin said inside the callback.
    bool numbered = false;
    std::uint64_t host = 0;
    std::uint64_t seq = 0;
    // What tarq_zavik_client_get_message_link said: the link and its hello's next number.
    std::uint64_t link = 0;
    std::uint64_t helloNext = 0;
};

// Everything the library hands to the callback, in order. A hook, when set, runs inside
// the callback (to block, or to call back into the library) before the message is
// recorded, so a test that sees the message knows the hook is done.
class Inbox {
public:
    using Hook = std::function<void(const std::string &text)>;

    static Inbox &Instance();
    static void Callback(const char *text, int value);

    void Reset();
    void SetHook(Hook hook);
    std::size_t Count();
    std::vector<Delivery> All();
    std::vector<std::string> Texts();
    // True once at least `count` messages have arrived.
    bool WaitForCount(std::size_t count, std::chrono::milliseconds timeout = kWait);
    // The first message (from index `from` on) equal to `text`; its index.
    std::optional<std::size_t> WaitForText(const std::string &text, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = kWait);
    std::optional<std::size_t> WaitFor(const std::function<bool(const std::string &)> &match,
                                       std::size_t from = 0, std::chrono::milliseconds timeout = kWait);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Delivery> m_deliveries;
    Hook m_hook;
};

// A door the callback waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;

    void Enter()
    {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, kWait, [this] { return open; });
    }
    bool WaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kWait, [this] { return entered; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

// movra-hostsim from the build, on a free loopback port.
class SimulatedHost {
public:
    // `scenario` (UTF-8 JSON) is written next to nothing else: the path is the caller's.
    // `extraArgs` go on the command line too (--protocol 1, --state FILE).
    bool Start(const std::string &scenarioPath = {}, int port = 0, const std::vector<std::string> &extraArgs = {});
    int Port() const { return m_port; }
    // From the "host id" line; 0 for a host of the first revision.
    std::uint64_t HostId() const { return m_hostId; }
    bool Send(const std::string &line) { return m_process.WriteLine(line); }
    // Waits for one exact line of the simulator's output.
    bool Expect(const std::string &line, std::chrono::milliseconds timeout = kWait);
    void Kill() { m_process.Kill(); }
    std::string Transcript() const { return m_process.Transcript(); }
    movratest::ChildProcess &Process() { return m_process; }

private:
    movratest::ChildProcess m_process;
    int m_port = 0;
    std::uint64_t m_hostId = 0;
};

// A listening loopback socket the test drives by hand.
class BarePeer {
public:
    BarePeer();
    ~BarePeer();
    BarePeer(const BarePeer &) = delete;
    BarePeer &operator=(const BarePeer &) = delete;

    int Port() const { return m_port; }
    // Accepts the next connection (closing the previous one); false at the deadline.
    bool Accept(std::chrono::milliseconds timeout = kWait);
    bool Send(const std::string &bytes);
    // True when the client closed its side (read returns end of stream) before the deadline.
    bool WaitForClose(std::chrono::milliseconds timeout = kWait);
    // The next whole frame the client sent on this connection; nothing at the deadline,
    // at the end of the stream or when it is not a frame.
    std::optional<movrawire::Frame> ReadFrame(std::chrono::milliseconds timeout = kWait);

private:
    void CloseClient();
    movrawire::FrameDecoder m_decoder; // of the current connection

    int m_listen = -1;
    int m_client = -1;
    int m_port = 0;
};

// A loopback listener whose accept queue is full (backlog 0 holds one connection, which
// the listener makes to itself), so the kernel drops further SYNs: a connect there can
// only end by its own timeout or by being cut short.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener &) = delete;
    StalledListener &operator=(const StalledListener &) = delete;
    bool Ok() const { return m_filler >= 0; }
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_filler = -1;
    int m_port = 0;
};

using movratest::RefusingPort;

// A simulator with kScenario and the library initialised with Inbox::Callback; uninit
// after each test.
class HostLinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // More arguments for the simulator, for fixtures that want another host.
    virtual std::vector<std::string> HostArgs() const { return {}; }

    void Connect();
    // Sends a line to the simulator and waits until `expected` arrives through the callback.
    void RoundTrip(const std::string &line, const std::string &expected);

    movratest::TempDir m_dir{false};
    SimulatedHost m_host;
};

// The same with a host of the first revision: no hello, no numbers, nothing kept.
class FirstRevisionHostTest : public HostLinkTest {
protected:
    std::vector<std::string> HostArgs() const override { return {"--protocol", "1"}; }
};

} // namespace linktest
