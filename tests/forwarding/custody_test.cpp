// Alarms in custody ("retry": "on"): kept on disk before the host hears they arrived,
// posted by the forwarding thread, resumed after a restart, recognised when the host
// sends them again. The library is the test double; the service a real HTTP
// receiver on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/custody/custody.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/poster.h"
#include "hostlink/hostlibrary.h"
#include "httpcapture.h"
#include "logging/daystamp.h"
#include "forwarding/alarmchain.h"
#include "support/fakeclient.h"
#include "support/logexpect.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

using movratest::CaptureServer;
using movratest::FakeClient;
using movratest::N;
using movratest::Q;
using movratest::ReadFileBytes;
using movratest::TempDir;
using namespace std::chrono_literals;

namespace {

const std::string kTimeLine = "现在时间是2016年03月05日 14:07:09";
const std::string kDataLog = "data_20160305.log";

const std::string kAlarm = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})";
const std::string kReply =
    R"({"message":"设备信息","connect":1,"基本分区":[{"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":"红外探测器"}]}]})";
const std::string kEnriched = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})";
const std::string kBody =
    u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})";

std::string Head(const std::string &raw)
{
    return Q(kTimeLine) + Q("********** enter CallBack DealJSONData! ") + Q(raw);
}

std::string AskLines(int connect)
{
    return Q("tarq_zavik_client_get_machine_areainfo success!") + Q("报警主机连接号为：") + N(connect);
}

std::string AlarmLines(const std::string &raw)
{
    return Head(raw) + Q("enter PostData!") + Q("---------------szJSONAlarm111111:") + Q(raw) + AskLines(1) +
           Q("分区号为：") + N(2) + Q("防区号为：") + N(6);
}

std::string ReplyLines(const std::string &id)
{
    return Head(kReply) + Q("设备信息***********:") + Q("2") + Q("6") + Q("该数据为报警数据，报送!") + Q("仓库") +
           Q("红外探测器") + Q(kEnriched) + Q("queued for posting as alarm " + id);
}

std::string PostBlock(const std::string &id, const std::string &failure = std::string())
{
    return Q(kTimeLine) + Q("post of alarm " + id) +
           (failure.empty() ? std::string() : Q("curl_easy_perform() failed: ") + Q(failure)) +
           Q("报送报警数据end!");
}

bool Eventually(const std::function<bool()> &condition, std::chrono::milliseconds timeout = 10s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(5ms); // the forwarding thread has nothing to wait on
    }
    return true;
}

// A dialog as start-up leaves it with retries on: the outbox (its sender not
// started), the custody journal and the forwarding thread, on a fixed clock.
class CustodyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakeClient::Instance().Reset();
        movra::SetClockForTesting([] { return movratest::LocalTime(2016, 3, 5, 14, 7, 9); });
    }
    void TearDown() override
    {
        if (chain)
            Stop();
        movra::SetClockForTesting({});
        FakeClient::Instance().Reset();
    }

    std::vector<movra::CustodyAlarm> Start(const std::string &url)
    {
        chain = std::make_unique<movra::AlarmChain>();
        movratest::Inside(*chain).m_strUrl = url;
        movratest::Inside(*chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), url, [](movra::JournalPriority, const std::string &) {});
        std::vector<movra::CustodyAlarm> left = movratest::Inside(*chain).StartCustody();
        movra::hostlibrary::Attach(chain.get());
        return left;
    }
    void Stop()
    {
        tarq_zavik_client_uninit();
        movra::hostlibrary::Forget(chain.get());
        movratest::Inside(*chain).StopCustody();
        movratest::Inside(*chain).m_outbox.reset();
        chain.reset();
    }

    std::string DataLog() const { return ReadFileBytes(dir.file(kDataLog)); }
    std::string IdOfTheOnlyRequest(const CaptureServer &server) const
    {
        const std::vector<movratest::CapturedRequest> requests = server.Requests();
        if (requests.size() != 1 || !requests[0].headers.count("x-movra-alarm-id"))
            return std::string();
        return requests[0].headers.at("x-movra-alarm-id");
    }

    TempDir dir;
    std::unique_ptr<movra::AlarmChain> chain;
};

// The alarm is on disk before the host hears of it; the reply's block says it is
// queued, the forwarding thread's post has a block of its own, and the alarm leaves
// custody once the service took it.
TEST_F(CustodyTest, AlarmIsKeptThenPostedByTheForwardingThread)
{
    CaptureServer server(200, "stored");
    EXPECT_TRUE(Start(server.url()).empty());
    EXPECT_EQ(FakeClient::Instance().AckMode(), 1);

    FakeClient::Instance().DeliverFrom(kAlarm, 77, 1);
    EXPECT_EQ(movratest::Inside(*chain).m_custody->Live(), 1u);
    FakeClient::Instance().DeliverFrom(kReply, 77, 2);
    ASSERT_TRUE(Eventually([&] { return movratest::Inside(*chain).m_custody->Live() == 0; }));

    const std::string id = IdOfTheOnlyRequest(server);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{kBody});
    EXPECT_EQ(DataLog(), AlarmLines(kAlarm) + ReplyLines(id) + PostBlock(id));
    EXPECT_EQ(ReadFileBytes(dir.file("respone_20160305.txt")), "stored");
    // Both messages acknowledged, once each was handled and on disk.
    ASSERT_TRUE(Eventually([] {
        const auto acks = FakeClient::Instance().Acks();
        return !acks.empty() && acks.back() == std::make_pair(77ULL, 2ULL);
    }));
}

// A service that hangs holds up the forwarding thread only: the next message is
// handled and logged at once, while the post still waits.
TEST_F(CustodyTest, AHangingServiceDoesNotHoldUpTheHostsMessages)
{
    CaptureServer server(200, "late", 60s);
    Start(server.url());
    FakeClient::Instance().DeliverFrom(kAlarm, 77, 1);
    FakeClient::Instance().DeliverFrom(kReply, 77, 2);
    ASSERT_TRUE(Eventually([&] { return server.Requests().size() == 1; }));

    const std::string status = R"({"message":"status","connect":1})";
    FakeClient::Instance().DeliverFrom(status, 77, 3);
    EXPECT_EQ(movratest::Inside(*chain).m_poster->Pending(), 1u); // still posting
    const std::string log = DataLog();
    EXPECT_EQ(log.substr(log.size() - Head(status).size()), Head(status));

    // Stopping cuts the post short; the alarm stays in custody for the next start.
    Stop();
    const std::vector<movra::CustodyAlarm> left = Start(server.url());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].text, kAlarm);
}

// What an earlier run left in custody: its names are asked for again and it is
// posted under the id it had.
TEST_F(CustodyTest, AlarmLeftInCustodyIsResumedWithItsId)
{
    {
        movra::CustodyJournal journal(dir.file("custody").string());
        std::vector<movra::CustodyAlarm> none;
        ASSERT_EQ(journal.Open(none), "");
        ASSERT_EQ(journal.Append("20161215T101530.000001Z", movra::MessageOrigin{true, 77, 1}, kAlarm), "");
        ASSERT_EQ(journal.Sync(), "");
    }
    CaptureServer server(200, "stored");
    const std::vector<movra::CustodyAlarm> left = Start(server.url());
    ASSERT_EQ(left.size(), 1u);
    movratest::Inside(*chain).ResumeAlarms(left);
    EXPECT_EQ(DataLog(), Q(kTimeLine) + Q("resumed from custody: alarm 20161215T101530.000001Z") + Q(kAlarm) +
                             AskLines(1));

    FakeClient::Instance().DeliverFrom(kReply, 77, 2);
    ASSERT_TRUE(Eventually([&] { return movratest::Inside(*chain).m_custody->Live() == 0; }));
    EXPECT_EQ(IdOfTheOnlyRequest(server), "20161215T101530.000001Z");
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{kBody});
}

// More alarms left in custody than wait in a run (1,024): they ask for their names as
// alarms that arrive do, one request per connection, and none is forwarded without
// names before its 30 s; the host's answer names them all.
TEST_F(CustodyTest, ManyAlarmsLeftInCustodyAskOnceAndAreAllNamed)
{
    constexpr int kLeft = 1100;
    {
        movra::CustodyJournal journal(dir.file("custody").string());
        std::vector<movra::CustodyAlarm> none;
        ASSERT_EQ(journal.Open(none), "");
        for (int i = 0; i < kLeft; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "20161215T101530.%06dZ", i);
            ASSERT_EQ(journal.Append(id, movra::MessageOrigin{true, 77, static_cast<std::uint64_t>(i + 1)}, kAlarm), "");
        }
        ASSERT_EQ(journal.Sync(), "");
    }
    CaptureServer server(200, "stored");
    const std::vector<movra::CustodyAlarm> left = Start(server.url());
    ASSERT_EQ(left.size(), static_cast<std::size_t>(kLeft));
    movratest::Inside(*chain).ResumeAlarms(left);
    const std::vector<std::string> calls = FakeClient::Instance().CallNames();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "get_machine_areainfo"), 1);
    EXPECT_TRUE(server.Bodies().empty()) << "nothing is forwarded before the answer or its 30 s";

    FakeClient::Instance().DeliverFrom(kReply, 77, kLeft + 1);
    ASSERT_TRUE(Eventually([&] { return movratest::Inside(*chain).m_custody->Live() == 0; }, 60s));
    const std::vector<std::string> bodies = server.Bodies();
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kLeft));
    EXPECT_EQ(std::count(bodies.begin(), bodies.end(), kBody), kLeft);
}

// A host that did not hear an alarm arrived sends it again: in the same run and
// after a restart it is recognised and logged, not forwarded twice.
TEST_F(CustodyTest, AMessageTheHostSendsAgainIsNotForwardedTwice)
{
    CaptureServer server(200, "stored");
    Start(server.url());
    FakeClient::Instance().DeliverFrom(kAlarm, 77, 5);
    FakeClient::Instance().DeliverFrom(kAlarm, 77, 5);
    const std::string again = Head(kAlarm) + Q("already received: message 5 of host 77 is in custody or was handled, "
                                               "not handled again");
    EXPECT_EQ(DataLog(), AlarmLines(kAlarm) + again);
    EXPECT_EQ(movratest::Inside(*chain).m_custody->Live(), 1u);

    Stop();
    std::filesystem::remove(dir.file(kDataLog));
    Start(server.url());
    FakeClient::Instance().DeliverFrom(kAlarm, 77, 5);
    FakeClient::Instance().DeliverFrom(kAlarm, 78, 5); // another host's message 5 is another message
    EXPECT_EQ(DataLog(), again + AlarmLines(kAlarm));
}

// A service that refuses: the alarm's body waits in the outbox under its id, and it
// leaves custody.
TEST_F(CustodyTest, AFailedPostMovesTheAlarmToTheOutbox)
{
    CaptureServer server(503, "busy");
    Start(server.url());
    FakeClient::Instance().DeliverFrom(kAlarm, 77, 1);
    FakeClient::Instance().DeliverFrom(kReply, 77, 2);
    ASSERT_TRUE(Eventually([&] { return movratest::Inside(*chain).m_custody->Live() == 0; }));
    const std::string id = IdOfTheOnlyRequest(server);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(ReadFileBytes(dir.file("outbox/" + id)), kBody);
    EXPECT_EQ(DataLog(), AlarmLines(kAlarm) + ReplyLines(id) + PostBlock(id));
}

} // namespace
