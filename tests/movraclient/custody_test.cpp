// Custody of messages on a link whose host numbers them: acknowledged after the callback
// (or when the program says), sent again by the host until acknowledged and delivered
// once per process; the heartbeat that finds a hung host; and how the library meets a
// host of the first revision. The real library against the real simulator.
#include "MovraClient.h"
#include "MovraClientCustody.h"
#include "linksupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace linktest;
using Clock = std::chrono::steady_clock;

const std::string kNoHeartbeat = LostBecause("no heartbeat from the host for 15 s");

std::string Flood(long long seq) { return "{\"message\":\"status\",\"connect\":1,\"seq\":" + std::to_string(seq) + "}"; }

bool StartsWith(const std::string &text, const std::string &head) { return text.rfind(head, 0) == 0; }

class CustodyTest : public HostLinkTest {
protected:
    void TearDown() override
    {
        HostLinkTest::TearDown();
        tarq_zavik_client_set_ack_mode(0);
    }
    // Asks the simulator how many messages wait for an acknowledgement.
    void ExpectUnacked(SimulatedHost &host, int count)
    {
        ASSERT_TRUE(host.Send("@unacked"));
        const auto line = host.Process().WaitForLine(
            [](const std::string &l) { return StartsWith(l, "unacked "); }, kWait);
        ASSERT_TRUE(line.has_value()) << host.Transcript();
        EXPECT_EQ(*line, "unacked " + std::to_string(count)) << host.Transcript();
    }
    // Waits until the host has had everything up to `seq` acknowledged.
    static bool ExpectAckUpTo(SimulatedHost &host, std::uint64_t seq)
    {
        return host.Process()
            .WaitForLine(
                [seq](const std::string &l) {
                    return StartsWith(l, "ack ") && std::stoull(l.substr(4)) >= seq;
                },
                kWait)
            .has_value();
    }
};

TEST_F(CustodyTest, NumberedMessagesCarryTheirOriginAndAreAcknowledgedOnceTheirCallbackReturned)
{
    Connect();
    ASSERT_TRUE(m_host.Expect("hello revision=2 features=3")) << m_host.Transcript();
    ASSERT_TRUE(m_host.Send(R"({"n":1})" "\n" R"({"n":2})" "\n" R"({"n":3})"));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(3));
    EXPECT_TRUE(ExpectAckUpTo(m_host, 3)) << m_host.Transcript();
    ExpectUnacked(m_host, 0);
    unsigned long long host = 1;
    unsigned long long seq = 1;
    EXPECT_EQ(tarq_zavik_client_get_message_origin(&host, &seq), 0) << "outside a callback";

    // Acknowledged messages do not come again after a reconnect.
    ASSERT_TRUE(m_host.Send("@drop"));
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    RoundTrip(R"({"n":4})", R"({"n":4})");
    const std::vector<Delivery> all = Inbox::Instance().All();
    ASSERT_EQ(all.size(), 6u);
    const std::uint64_t seqs[] = {1, 2, 3, 0, 0, 4};
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].text);
        EXPECT_EQ(all[i].numbered, seqs[i] != 0);
        EXPECT_EQ(all[i].seq, seqs[i]);
        EXPECT_EQ(all[i].host, seqs[i] != 0 ? m_host.HostId() : 0u);
        // The link's own messages carry the value given to init.
        EXPECT_EQ(all[i].value, seqs[i] != 0 ? static_cast<int>(seqs[i]) : kValue);
    }
    EXPECT_TRUE(IsLost(all[3].text));
    EXPECT_EQ(m_host.Transcript().find("resent"), std::string::npos) << m_host.Transcript();
}

// The callback blocks on the first message while the host floods, and the host drops
// the link meanwhile: what the library had read is delivered, the rest comes again
// after the reconnect, and every message arrives exactly once, in order.
TEST_F(CustodyTest, WhatADropCutOffIsSentAgainAndEveryMessageArrivesOnce)
{
    constexpr long long kFlood = 200000;
    auto gate = std::make_shared<Gate>();
    Inbox::Instance().SetHook([gate](const std::string &text) {
        if (text == R"({"message":"block"})")
            gate->Enter();
    });
    Connect();
    ASSERT_TRUE(m_host.Send(R"({"message":"block"})" "\n@flood " + std::to_string(kFlood)));
    ASSERT_TRUE(gate->WaitEntered());
    ASSERT_TRUE(m_host.Send("@drop"));
    ASSERT_TRUE(m_host.Expect("client disconnected")) << m_host.Transcript();
    gate->Open();
    ASSERT_TRUE(Inbox::Instance().WaitForText(Flood(kFlood - 1), 0, std::chrono::seconds(60))) << m_host.Transcript();
    const auto resent = m_host.Process().WaitForLine(
        [](const std::string &l) { return StartsWith(l, "resent "); }, kWait);
    ASSERT_TRUE(resent.has_value()) << m_host.Transcript();

    const std::vector<Delivery> all = Inbox::Instance().All();
    long long next = 0;
    std::size_t restoredAt = 0;
    std::size_t lastAt = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        if (all[i].text == kRestored) {
            restoredAt = i;
            continue;
        }
        if (IsLost(all[i].text))
            continue;
        ASSERT_EQ(all[i].text, Flood(next)) << "missing, repeated or out of order";
        ASSERT_EQ(all[i].seq, static_cast<std::uint64_t>(next + 2));
        lastAt = i;
        ++next;
    }
    EXPECT_EQ(next, kFlood);
    EXPECT_GT(restoredAt, 0u);
    EXPECT_GT(lastAt, restoredAt) << "the drop cut the flood short, so some came after the reconnect";
    EXPECT_TRUE(ExpectAckUpTo(m_host, kFlood + 1)) << m_host.Transcript();
    ExpectUnacked(m_host, 0);
}

// uninit in the middle of a flood, then init and connect again: the host sends again
// what was not acknowledged and the library delivers only what it had not delivered.
TEST_F(CustodyTest, StoppingMidFloodLosesAndRepeatsNothing)
{
    constexpr long long kFlood = 50000;
    Connect();
    ASSERT_TRUE(m_host.Send("@flood " + std::to_string(kFlood)));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(100));
    ASSERT_EQ(tarq_zavik_client_uninit(), 1);
    ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
    Connect();
    ASSERT_TRUE(Inbox::Instance().WaitForText(Flood(kFlood - 1), 0, std::chrono::seconds(60)));
    const std::vector<std::string> texts = Inbox::Instance().Texts();
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(kFlood));
    for (long long i = 0; i < kFlood; ++i)
        ASSERT_EQ(texts[static_cast<std::size_t>(i)], Flood(i));
}

TEST_F(CustodyTest, DeferredModeAcknowledgesOnlyWhatTheProgramSays)
{
    EXPECT_EQ(tarq_zavik_client_set_ack_mode(2), 0);
    EXPECT_EQ(tarq_zavik_client_set_ack_mode(-1), 0);
    ASSERT_EQ(tarq_zavik_client_set_ack_mode(1), 1);
    Connect();
    ASSERT_TRUE(m_host.Send(R"({"n":1})" "\n" R"({"n":2})" "\n" R"({"n":3})"));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(3));
    ExpectUnacked(m_host, 3);
    const std::uint64_t host = m_host.HostId();
    struct Case {
        const char *name;
        std::uint64_t host, seq;
        int result;
        bool sent; // a new acknowledgement goes to the host
        int unackedAfter;
    };
    const Case cases[] = {
        {"number 0", host, 0, 0, false, 3},
        {"another host", host + 1, 2, 0, false, 3},
        {"not delivered yet", host, 4, 0, false, 3},
        {"the first two", host, 2, 1, true, 1},
        {"an older one again: the host has it", host, 1, 1, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarq_zavik_client_acknowledge(c.host, c.seq), c.result);
        if (c.sent) {
            EXPECT_TRUE(ExpectAckUpTo(m_host, c.seq)) << m_host.Transcript();
        }
        ExpectUnacked(m_host, c.unackedAfter);
    }
    // The host sends number 3 again after a reconnect; it was delivered, so it is not
    // delivered twice, and it can still be acknowledged, from any thread.
    ASSERT_TRUE(m_host.Send("@drop"));
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    ASSERT_TRUE(m_host.Expect("resent 1 messages")) << m_host.Transcript();
    RoundTrip(R"({"n":4})", R"({"n":4})");
    int result = -1;
    std::thread other([&result, host] { result = tarq_zavik_client_acknowledge(host, 4); });
    other.join();
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(ExpectAckUpTo(m_host, 4)) << m_host.Transcript();
    ExpectUnacked(m_host, 0);
    const std::vector<std::string> expected{R"({"n":1})", R"({"n":2})", R"({"n":3})",
                                            LostBecause("closed by the host"), kRestored, R"({"n":4})"};
    EXPECT_EQ(Inbox::Instance().Texts(), expected);
}

// A host restarted with its state: the same id, the numbering goes on, what was not
// acknowledged comes again and is not delivered twice. An acknowledgement made while
// the host was away goes out after its hello.
TEST_F(CustodyTest, AHostRestartedWithItsStateSendsAgainWhatWasNotAcknowledged)
{
    const std::string state = m_dir.file("host.state").string();
    SimulatedHost first;
    ASSERT_TRUE(first.Start({}, 0, {"--state", state})) << first.Transcript();
    const int port = first.Port();
    ASSERT_EQ(tarq_zavik_client_set_ack_mode(1), 1);
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", port, 2000), 1);
    ASSERT_TRUE(first.Expect("hello revision=2 features=3")) << first.Transcript();
    ASSERT_TRUE(first.Send("@alarm 1 1\n@alarm 1 2\n@alarm 1 3"));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(3));
    ASSERT_EQ(tarq_zavik_client_acknowledge(first.HostId(), 1), 1);
    ASSERT_TRUE(ExpectAckUpTo(first, 1)) << first.Transcript();
    ASSERT_TRUE(first.Send("@quit"));
    ASSERT_TRUE(first.Process().Wait(kWait).has_value());
    ASSERT_TRUE(Inbox::Instance().WaitFor(IsLost));
    EXPECT_EQ(tarq_zavik_client_acknowledge(first.HostId(), 2), 0) << "no link to that host now";

    SimulatedHost second;
    ASSERT_TRUE(second.Start({}, port, {"--state", state})) << second.Transcript();
    EXPECT_EQ(second.HostId(), first.HostId());
    ASSERT_TRUE(second.Expect("resent 2 messages")) << second.Transcript();
    ASSERT_TRUE(second.Expect("ack 2")) << "the acknowledgement made while away" << second.Transcript();
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    ASSERT_TRUE(second.Send("@alarm 1 4"));
    const auto fourth = Inbox::Instance().WaitFor([](const std::string &t) { return t.find("\"guardcode\":4") != std::string::npos; });
    ASSERT_TRUE(fourth.has_value());
    const std::vector<Delivery> all = Inbox::Instance().All();
    ASSERT_EQ(all.size(), 6u) << "three alarms, lost, restored, the fourth: none twice";
    EXPECT_EQ(all[5].seq, 4u) << "the numbering goes on";
    EXPECT_EQ(all[5].host, first.HostId());
    EXPECT_EQ(tarq_zavik_client_acknowledge(first.HostId(), 4), 1);
    EXPECT_TRUE(ExpectAckUpTo(second, 4)) << second.Transcript();
    ExpectUnacked(second, 0);
    tarq_zavik_client_disconnect();
}

// A host whose process stops (SIGSTOP) keeps its TCP up: its kernel still accepts and
// acknowledges. Only the heartbeat finds it, within 20 s; once it runs again its hello
// restores the link, and nothing restores it before.
TEST_F(CustodyTest, AHungHostIsReportedLostWithin20Seconds)
{
    Connect();
    RoundTrip(R"({"n":1})", R"({"n":1})");
    const std::size_t before = Inbox::Instance().Count();
    ASSERT_TRUE(m_host.Process().Signal(SIGSTOP));
    const auto stopped = Clock::now();
    const auto lost = Inbox::Instance().WaitFor(IsLost, before, std::chrono::seconds(20));
    const auto after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopped);
    RecordProperty("lost_after_ms", static_cast<int>(after.count()));
    std::cout << "lost " << after.count() << " ms after SIGSTOP\n";
    ASSERT_TRUE(m_host.Process().Signal(SIGCONT));
    ASSERT_TRUE(lost.has_value()) << "not reported lost within 20 s";
    EXPECT_EQ(Inbox::Instance().Texts()[*lost], kNoHeartbeat);

    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored, before, std::chrono::seconds(40)));
    RoundTrip(R"({"n":2})", R"({"n":2})");
    const std::vector<std::string> expected{kNoHeartbeat, kRestored, R"({"n":2})"};
    const std::vector<std::string> texts = Inbox::Instance().Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()), expected);
}

// A host with nothing to say still pings, and so does the library: neither side takes
// the quiet for a loss.
TEST_F(CustodyTest, AQuietHostIsNotLost)
{
    Connect();
    RoundTrip(R"({"n":1})", R"({"n":1})");
    EXPECT_FALSE(Inbox::Instance().WaitFor(IsLost, 0, std::chrono::seconds(18)).has_value());
    EXPECT_EQ(m_host.Transcript().find("client silent"), std::string::npos) << m_host.Transcript();
    EXPECT_EQ(m_host.Transcript().find("client disconnected"), std::string::npos) << m_host.Transcript();
    RoundTrip(R"({"n":2})", R"({"n":2})");
}

// A host of the first revision skips the library's hello and sends plain messages: they
// carry the value given to init and no origin, nothing is acknowledged, and a quiet
// link is not given up.
TEST_F(FirstRevisionHostTest, MessagesArriveAsBeforeNumberedMessages)
{
    Connect();
    ASSERT_TRUE(m_host.Expect("ignored frame type=32")) << m_host.Transcript();
    RoundTrip(R"({"n":1})", R"({"n":1})");
    ASSERT_TRUE(m_host.Send("@drop"));
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    RoundTrip("@alarm 2 6", R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})");
    EXPECT_EQ(tarq_zavik_client_acknowledge(1, 1), 0);
    for (const Delivery &d : Inbox::Instance().All()) {
        SCOPED_TRACE(d.text);
        EXPECT_EQ(d.value, kValue);
        EXPECT_FALSE(d.numbered);
    }
    EXPECT_EQ(Inbox::Instance().Count(), 4u);
}

// A numbering host replaced by one of the first revision on the same port: the library
// waits for a hello that never comes, and takes the first plain message for the sign
// that the host is back.
TEST_F(CustodyTest, AHostReplacedByOneOfTheFirstRevisionIsReachedAgain)
{
    Connect();
    RoundTrip(R"({"n":1})", R"({"n":1})");
    const int port = m_host.Port();
    m_host.Kill();
    ASSERT_TRUE(Inbox::Instance().WaitFor(IsLost));
    SimulatedHost older;
    ASSERT_TRUE(older.Start({}, port, {"--protocol", "1"})) << older.Transcript();
    ASSERT_TRUE(older.Expect("ignored frame type=32")) << older.Transcript();
    ASSERT_TRUE(older.Send(R"({"n":"plain"})"));
    ASSERT_TRUE(Inbox::Instance().WaitForText(R"({"n":"plain"})"));
    const std::vector<std::string> texts = Inbox::Instance().Texts();
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[2], kRestored);
    EXPECT_EQ(Inbox::Instance().All()[3].value, kValue);
    tarq_zavik_client_disconnect();
}

// A bare host, driven frame by frame: what the library sends on each link and what it
// makes of numbers the host gives out of order.
class BareHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Inbox::Instance().Reset();
        ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
        ASSERT_EQ(tarq_zavik_client_set_export_type(1), 1);
    }
    void TearDown() override
    {
        m_asking = false;
        if (m_asker.joinable())
            m_asker.join();
        tarq_zavik_client_uninit();
        tarq_zavik_client_set_ack_mode(0);
        Inbox::Instance().Reset();
    }
    // Asks for area information as fast as it can from another thread, as a program
    // does that asks at once for what an earlier run left.
    void KeepAsking()
    {
        m_asking = true;
        m_asker = std::thread([this] {
            while (m_asking)
                tarq_zavik_client_get_machine_areainfo(1);
        });
    }
    // The client's hello: the first frame the host reads on a new link.
    void ExpectHelloFirst(const char *link)
    {
        const std::optional<movrawire::Frame> first = m_peer.ReadFrame();
        ASSERT_TRUE(first.has_value()) << link;
        EXPECT_EQ(first->type, movrawire::kHello) << link;
    }
    static std::string HostHello(std::uint64_t next, std::uint64_t hostId = kBareHostId)
    {
        return movrawire::EncodeHostHello({2, movrawire::kAllFeatures, hostId, next});
    }
    static constexpr std::uint64_t kBareHostId = 0xB4BEu;

    BarePeer m_peer;
    std::atomic<bool> m_asking{false};
    std::thread m_asker;
};

// Requests made while the link is being made follow the hello: a host of revision 2
// takes a link whose first frame is not the hello for one of revision 1, sends what it
// kept unnumbered and forgets it. Several links, first and restored ones.
TEST_F(BareHostTest, TheHelloIsTheFirstFrameOfEveryLinkWhateverIsAskedMeanwhile)
{
    KeepAsking();
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", m_peer.Port(), 2000), 1);
    for (int link = 0; link < 6; ++link) {
        ASSERT_TRUE(m_peer.Accept()) << "link " << link; // closes the one before
        ASSERT_NO_FATAL_FAILURE(ExpectHelloFirst(("link " + std::to_string(link)).c_str()));
        const std::optional<movrawire::Frame> next = m_peer.ReadFrame();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->type, movrawire::kAreaInfo) << "requests go on after the hello";
    }
}

// On one link a host sends what it kept, oldest first, then its new messages from the
// number its hello named. A number that breaks that order breaks the stream: the
// message is not delivered and the link is lost with a reason that names it.
TEST_F(BareHostTest, ANumberOutOfTheLinksOrderBreaksTheStreamWithItsReason)
{
    struct Case {
        const char *name;
        std::uint64_t helloNext;
        std::vector<std::uint64_t> numbers;
        std::vector<std::uint64_t> delivered;
        std::string reason; // empty: the link stays up
    };
    const Case cases[] = {
        {"kept ones, then new ones", 5, {3, 4, 5, 6}, {3, 4, 5, 6}, ""},
        {"a gap", 5, {1, 3}, {1}, "broken stream: message number 3 does not follow 1"},
        {"a jump to the largest number", 5, {1, UINT64_MAX, 2}, {1},
         "broken stream: message number 18446744073709551615 does not follow 1"},
        {"a step back", 9, {7, 8, 7}, {7, 8}, "broken stream: message number 7 does not follow 8"},
        {"above the hello's next number", 5, {6}, {}, "broken stream: message number 6 is above the hello's next number 5"},
        {"number 0", 5, {0}, {}, "broken stream: message number 0"},
    };
    Inbox &inbox = Inbox::Instance();
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", m_peer.Port(), 2000), 1);
    std::uint64_t hostId = kBareHostId; // a host of its own per case: the library remembers what each delivered
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++hostId;
        ASSERT_TRUE(m_peer.Accept());
        const std::size_t before = inbox.Count();
        std::string frames = HostHello(c.helloNext, hostId);
        for (const std::uint64_t n : c.numbers)
            frames += movrawire::EncodeSequenced(n, "{\"n\":" + std::to_string(n) + "}");
        frames += movrawire::EncodeMessage("end of the case");
        ASSERT_TRUE(m_peer.Send(frames));
        if (c.reason.empty())
            ASSERT_TRUE(inbox.WaitForText("end of the case", before));
        else
            ASSERT_TRUE(inbox.WaitForText(LostBecause(c.reason), before));
        std::vector<std::uint64_t> delivered;
        const std::vector<Delivery> all = inbox.All();
        for (std::size_t i = before; i < all.size(); ++i)
            if (all[i].numbered) {
                delivered.push_back(all[i].seq);
                EXPECT_EQ(all[i].host, hostId);
                EXPECT_EQ(all[i].helloNext, c.helloNext);
                EXPECT_NE(all[i].link, 0u);
            }
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_EQ(c.reason.empty(), inbox.Texts().back() == "end of the case");
    }
}

// An acknowledgement the program makes just before it disconnects still reaches the
// host, before the link closes.
TEST_F(BareHostTest, TheLastAcknowledgementGoesOutBeforeTheLinkCloses)
{
    ASSERT_EQ(tarq_zavik_client_set_ack_mode(1), 1);
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", m_peer.Port(), 2000), 1);
    ASSERT_TRUE(m_peer.Accept());
    ASSERT_NO_FATAL_FAILURE(ExpectHelloFirst("the link"));
    ASSERT_TRUE(m_peer.Send(HostHello(1) + movrawire::EncodeSequenced(1, "{}") + movrawire::EncodeSequenced(2, "{}")));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(2));
    ASSERT_EQ(tarq_zavik_client_acknowledge(kBareHostId, 2), 1);
    tarq_zavik_client_disconnect();
    std::uint64_t acked = 0;
    while (const std::optional<movrawire::Frame> frame = m_peer.ReadFrame())
        if (frame->type == movrawire::kAck)
            acked = movrawire::DecodeSeq(*frame);
    EXPECT_EQ(acked, 2u);
}

} // namespace
