// Stopping the library: disconnect and uninit from any thread, from inside the callback,
// while a callback blocks, while the host floods or is away; and calls from many threads.
#include "MovraClient.h"
#include "linksupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>


namespace {

using namespace linktest;

TEST_F(HostLinkTest, DisconnectReturnsOnlyAfterTheCallbackInProgress)
{
    auto gate = std::make_shared<Gate>();
    auto disconnectReturned = std::make_shared<std::atomic<bool>>(false);
    auto returnedWhileBlocked = std::make_shared<std::atomic<bool>>(false);
    Inbox::Instance().SetHook([gate, disconnectReturned, returnedWhileBlocked](const std::string &text) {
        if (text != R"({"message":"block"})")
            return;
        gate->Enter();
        *returnedWhileBlocked = disconnectReturned->load();
    });
    Connect();
    ASSERT_TRUE(m_host.Send(R"({"message":"block"})" "\n" R"({"message":"queued behind"})"));
    ASSERT_TRUE(gate->WaitEntered());

    std::thread closer([disconnectReturned] {
        tarq_zavik_client_disconnect();
        *disconnectReturned = true;
    });
    // The link is closed at once, but the call waits for the callback.
    EXPECT_TRUE(m_host.Expect("client disconnected")) << m_host.Transcript();
    EXPECT_FALSE(disconnectReturned->load());
    gate->Open();
    closer.join();

    EXPECT_TRUE(disconnectReturned->load());
    EXPECT_FALSE(returnedWhileBlocked->load());
    const std::vector<std::string> expected{R"({"message":"block"})"};
    EXPECT_EQ(Inbox::Instance().Texts(), expected) << "nothing is delivered after disconnect";
}

TEST_F(HostLinkTest, StoppingFromInsideTheCallback)
{
    struct Case {
        const char *name;
        int (*stop)();
        bool needsInit; // uninit forgets the callback
    };
    const Case cases[] = {
        {"disconnect", tarq_zavik_client_disconnect, false},
        {"uninit", tarq_zavik_client_uninit, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Inbox::Instance().Reset();
        ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
        auto result = std::make_shared<std::atomic<int>>(-1);
        Inbox::Instance().SetHook([result, stop = c.stop](const std::string &text) {
            if (text == R"({"message":"stop"})")
                *result = stop();
        });
        Connect();
        // One write, so the simulator queues both for this link (one typed after the link
        // closed would wait for the next client).
        ASSERT_TRUE(m_host.Send(R"({"message":"stop"})" "\n" R"({"message":"after stop"})"));
        ASSERT_TRUE(m_host.Expect("client disconnected")) << m_host.Transcript();
        ASSERT_TRUE(Inbox::Instance().WaitForText(R"({"message":"stop"})"));
        EXPECT_EQ(result->load(), 1);
        // The message behind "stop" did not come on that link.
        EXPECT_EQ(Inbox::Instance().Texts(), std::vector<std::string>{R"({"message":"stop"})"});

        // The library works again afterwards. The host kept the message behind "stop",
        // which nobody acknowledged, and sends it first; "stop" itself, delivered
        // already, is not delivered again.
        if (c.needsInit) {
            ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
        }
        Connect();
        RoundTrip(R"({"message":"again"})", R"({"message":"again"})");
        const std::vector<std::string> expected{R"({"message":"stop"})", R"({"message":"after stop"})",
                                                R"({"message":"again"})"};
        EXPECT_EQ(Inbox::Instance().Texts(), expected);
        ASSERT_EQ(tarq_zavik_client_disconnect(), 1);
        ASSERT_TRUE(m_host.Expect("client disconnected"));
    }
}

// A host of the first revision: its messages carry the value given to init, which tells
// the two cycles apart (a numbering host's carry their numbers).
TEST_F(FirstRevisionHostTest, NoCallbackAfterUninitReturnsWhileTheHostFloods)
{
    Connect();
    ASSERT_TRUE(m_host.Send("@flood 200000"));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(100));
    ASSERT_EQ(tarq_zavik_client_uninit(), 1);
    const std::size_t atUninit = Inbox::Instance().Count();
    EXPECT_LT(atUninit, 200000u) << "uninit came in the middle of the flood";

    // A new cycle with another value: any late callback of the old link would show up
    // with the old value before the new cycle's message does.
    ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue + 1), 1);
    Connect();
    RoundTrip(R"({"message":"new cycle"})", R"({"message":"new cycle"})");
    const std::vector<Delivery> all = Inbox::Instance().All();
    for (std::size_t i = atUninit; i < all.size(); ++i)
        ASSERT_EQ(all[i].value, kValue + 1) << "late callback: " << all[i].text;
}

TEST_F(HostLinkTest, InitConnectUninitCycles)
{
    // A numbering host may get its acknowledgement only after uninit closed the link:
    // it sends the message again in the next cycle, and the library, which delivered
    // it in this process already, does not deliver it twice.
    struct Host {
        const char *name;
        std::vector<std::string> args;
    };
    const Host hosts[] = {{"numbering host", {}}, {"host of the first revision", {"--protocol", "1"}}};
    ASSERT_EQ(tarq_zavik_client_uninit(), 1);
    for (const Host &h : hosts) {
        SCOPED_TRACE(h.name);
        SimulatedHost host;
        ASSERT_TRUE(host.Start({}, 0, h.args)) << host.Transcript();
        for (int cycle = 0; cycle < 3; ++cycle) {
            SCOPED_TRACE("cycle " + std::to_string(cycle));
            const std::size_t before = Inbox::Instance().Count();
            ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, 100 + cycle), 1);
            ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", host.Port(), 2000), 1);
            ASSERT_TRUE(host.Expect("client connected")) << host.Transcript();
            // Connecting again replaces the link rather than adding one.
            ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", host.Port(), 2000), 1);
            ASSERT_TRUE(host.Expect("client disconnected")) << host.Transcript();
            ASSERT_TRUE(host.Expect("client connected")) << host.Transcript();
            const std::string text = "{\"message\":\"cycle\",\"n\":" + std::to_string(cycle) + "}";
            ASSERT_TRUE(host.Send(text));
            ASSERT_TRUE(Inbox::Instance().WaitForText(text, before));
            const std::vector<Delivery> all = Inbox::Instance().All();
            ASSERT_EQ(all.size(), before + 1) << "one message, delivered once";
            // A numbered message carries its number, any other the value given to init.
            EXPECT_EQ(all.back().value, h.args.empty() ? cycle + 1 : 100 + cycle);
            ASSERT_EQ(tarq_zavik_client_uninit(), 1);
            ASSERT_TRUE(host.Expect("client disconnected")) << host.Transcript();
        }
    }
    EXPECT_EQ(tarq_zavik_client_init(nullptr, 1), 0) << "a null callback is refused";
}

TEST_F(HostLinkTest, DisconnectEndsTheReconnectWaits)
{
    Connect();
    m_host.Kill();
    ASSERT_TRUE(Inbox::Instance().WaitFor(IsLost));
    // The library now waits between attempts on a port nobody listens on.
    EXPECT_EQ(tarq_zavik_client_disconnect(), 1);
    EXPECT_EQ(tarq_zavik_client_operate_place(1, 1, 1), 0);
}

TEST_F(HostLinkTest, DisconnectCutsAConnectInProgressShort)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.Ok());
    std::mutex mutex;
    std::condition_variable done;
    bool returned = false;
    int result = -1;
    std::thread connector([&] {
        // Without the cut this would wait ten minutes.
        const int r = tarq_zavik_client_connect("127.0.0.1", stalled.Port(), 600000);
        std::lock_guard<std::mutex> lock(mutex);
        result = r;
        returned = true;
        done.notify_all();
    });
    // The connect may not have begun when a disconnect comes; repeat until it ends.
    std::unique_lock<std::mutex> lock(mutex);
    for (int attempt = 0; attempt < 300 && !returned; ++attempt) {
        lock.unlock();
        tarq_zavik_client_disconnect();
        lock.lock();
        done.wait_for(lock, std::chrono::milliseconds(50), [&] { return returned; });
    }
    lock.unlock();
    connector.join();
    EXPECT_EQ(result, 0);
}

TEST_F(HostLinkTest, RequestsFromManyThreadsArriveIntact)
{
    Connect();
    constexpr int kThreads = 4;
    constexpr int kEach = 50;
    std::atomic<int> sent{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &sent] {
            for (int i = 0; i < kEach; ++i)
                sent += tarq_zavik_client_operate_place(1, t + 1, i);
        });
    }
    ASSERT_TRUE(m_host.Send("@flood 2000")); // messages flowing the other way meanwhile
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(sent.load(), kThreads * kEach);

    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i)
            expected.insert("place connect=1 type=" + std::to_string(t + 1) + " number=" + std::to_string(i));
    }
    std::set<std::string> seen;
    while (seen.size() < expected.size()) {
        const auto line = m_host.Process().WaitForLine(
            [](const std::string &l) { return l.rfind("place ", 0) == 0 || l.rfind("error", 0) == 0; }, kWait);
        ASSERT_TRUE(line.has_value()) << m_host.Transcript();
        ASSERT_TRUE(expected.count(*line)) << *line;
        seen.insert(*line);
    }
    EXPECT_TRUE(Inbox::Instance().WaitForCount(2000));
}

} // namespace
