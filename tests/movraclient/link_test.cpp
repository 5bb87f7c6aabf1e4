// The client library against the simulated host over loopback: connecting, messages,
// requests, export types and recovery from a dropped link.
// Narrow literals here are GBK (the bytes the program gets); u8 literals are the UTF-8
// lines typed to the simulator.
#include "MovraClient.h"
#include "linksupport.h"
#include "platform/jsonptr.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>


namespace {

using namespace linktest;

// Drives the library's C calls over loopback and checks both ends: the lines the host prints and
// the messages the callback leaves in Inbox. The HostLinkTest cases talk to a simulated host that
// is told what to send by typed lines; the LinkProtocolTest cases use a bare peer, to write raw
// frames and to time reconnects. Inbox is one shared recorder, so several tests note its count
// before a step and look at what follows. Deliveries come on the library's own thread, so a test
// waits for a host line or a message before it judges the result.
constexpr char kDeviceInfo[] =
    R"({"message":"设备信息","connect":1,)"
    R"("键盘分区":[{"dkAreaNo":"1","dkAreaName":"一楼键盘","防区或从分区":[{"dkZoneNo":"2","dkZoneName":"后窗"}]}],)"
    R"("基本分区":[{"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"1","zoneName":"前门"},{"zoneNo":"2","zoneName":"后窗"}]},)"
    R"({"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":"红外探测器"}]}]})";

bool Contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST_F(HostLinkTest, ConnectResults)
{
    // Stays in scope through the loop, because the last row connects to its port and expects to be
    // refused.
    RefusingPort refusing;
    struct Case {
        const char *name;
        const char *ip;
        int port;
        int timeout;
        int expected;
    };
    // The port above 65535 is the real port plus 65536. If the host listens on 40000, the row
    // passes 105536, whose low 16 bits are 40000 again, so a library that merely narrowed the
    // number would connect and fail the row.
    const Case cases[] = {
        {"numeric IPv4", "127.0.0.1", m_host.Port(), 1000, 1},
        {"host name", "localhost", m_host.Port(), 1000, 1},
        {"zero timeout takes the default", "127.0.0.1", m_host.Port(), 0, 1},
        {"negative timeout takes the default", "127.0.0.1", m_host.Port(), -1, 1},
        {"null address", nullptr, m_host.Port(), 1000, 0},
        {"empty address", "", m_host.Port(), 1000, 0},
        {"port 0", "127.0.0.1", 0, 1000, 0},
        {"port above 65535", "127.0.0.1", 65536 + m_host.Port(), 1000, 0},
        {"nobody listening", "127.0.0.1", refusing.port(), 1000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tarq_zavik_client_connect(c.ip, c.port, c.timeout), c.expected);
        // A link that came up is closed again inside the row, so the request after this block must
        // fail for successful and failed connects alike.
        if (c.expected == 1) {
            EXPECT_TRUE(m_host.Expect("client connected")) << m_host.Transcript();
            EXPECT_EQ(tarq_zavik_client_disconnect(), 1);
            EXPECT_TRUE(m_host.Expect("client disconnected")) << m_host.Transcript();
        }
        // A failed connect leaves no link behind to send on.
        EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0);
    }
    EXPECT_EQ(Inbox::Instance().Count(), 0u) << "neither connecting nor failing sends a message";
}

TEST_F(HostLinkTest, ConnectGivesUpAtItsTimeout)
{
    StalledListener stalled;
    ASSERT_TRUE(stalled.Ok());
    // The 300 ms must end the attempt with 0. The time taken isn't measured here, just the result
    // and that no link or message is left behind.
    EXPECT_EQ(tarq_zavik_client_connect("127.0.0.1", stalled.Port(), 300), 0);
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0);
    EXPECT_EQ(Inbox::Instance().Count(), 0u);
}

TEST_F(HostLinkTest, MessagesArriveWholeInOrderOnTheLibraryThread)
{
    Connect();
    // The text is typed in UTF-8 and expected in GBK, so this round trip also checks the
    // conversion on the way to the callback.
    RoundTrip(u8R"({"message":"status","connect":1,"description":"办公区已布防"})",
              R"({"message":"status","connect":1,"description":"办公区已布防"})");
    ASSERT_TRUE(m_host.Send("@flood 500"));
    ASSERT_TRUE(Inbox::Instance().WaitForCount(501));

    const std::vector<Delivery> all = Inbox::Instance().All();
    // The wait above is met by 501 or more messages; the exact size shows that nothing extra came
    // along.
    ASSERT_EQ(all.size(), 501u) << "the first connect sends no link message";
    // Starts at 1 because entry 0 is the status line sent before the flood. The flood counts from
    // 0, so entry 1 carries seq 0 and entry 500 carries seq 499.
    for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_EQ(all[i].text, "{\"message\":\"status\",\"connect\":1,\"seq\":" + std::to_string(i - 1) + "}");
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Delivery &d = all[i];
        // The host numbers its messages from 1; the callback's integer is the number.
        EXPECT_EQ(d.value, static_cast<int>(i + 1)) << "the callback gets the message's number";
        EXPECT_TRUE(d.numbered);
        EXPECT_EQ(d.seq, i + 1);
        EXPECT_EQ(d.host, m_host.HostId());
        EXPECT_NE(d.thread, std::this_thread::get_id());
        EXPECT_EQ(d.thread, all.front().thread) << "one library thread delivers everything";
    }
}

TEST_F(HostLinkTest, RawBytesArriveByteExact)
{
    struct Case {
        const char *name;
        const char *rawLiteral; // typed after @raw
        int exportType;
        std::string expected;
    };
    // 淺 is 9C 5C in GBK: its trail byte is a backslash to anything reading byte by byte.
    const Case cases[] = {
        {"CR LF inside and at the end", R"("{\"message\":\"status\",\"text\":\"line1\r\nline2\"}\r\n")", 1,
         "{\"message\":\"status\",\"text\":\"line1\r\nline2\"}\r\n"},
        {"GBK with a 0x5C trail byte", R"("{\"message\":\"status\",\"name\":\"\u009c\u005c\"}")", 1,
         R"({"message":"status","name":"淺"})"},
        {"GBK with a 0x5C trail byte as XML", R"("{\"message\":\"status\",\"name\":\"\u009c\u005c\"}")", 2,
         std::string(kXmlHead) + "<root><message>status</message><name>淺</name></root>"},
        {"bytes that are not GBK", R"("{\"t\":\"\u00ff\u0080\"}")", 1, "{\"t\":\"\xff\x80\"}"},
    };
    Connect();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Set in each row because the choice lasts: after the XML row the last row would otherwise
        // get XML as well.
        ASSERT_EQ(tarq_zavik_client_set_export_type(c.exportType), 1);
        RoundTrip(std::string("@raw ") + c.rawLiteral, c.expected);
    }
}

TEST_F(HostLinkTest, ExportTypeChoosesJsonOrXml)
{
    // The note holds < and & so that the XML form has something to escape, while the JSON form
    // must come through unchanged.
    const std::string line = R"({"message":"status","connect":1,"note":"a<b & c"})";
    const std::string json = line;
    const std::string xml =
        std::string(kXmlHead) + "<root><message>status</message><connect>1</connect><note>a&lt;b &amp; c</note></root>";
    struct Step {
        int type;
        int result;
        std::string expected; // what the next message looks like
    };
    // The refused types come while XML is chosen. A library that fell back to its JSON default on
    // a bad type would pass if they came first, but fails here. The last two rows switch to JSON
    // and back again.
    const Step steps[] = {
        {2, 1, xml},
        {3, 0, xml}, // unknown types are refused and change nothing
        {0, 0, xml},
        {-1, 0, xml},
        {1, 1, json},
        {2, 1, xml},
    };
    Connect();
    RoundTrip(line, json); // JSON before any choice
    for (const Step &step : steps) {
        SCOPED_TRACE("type " + std::to_string(step.type));
        EXPECT_EQ(tarq_zavik_client_set_export_type(step.type), step.result);
        RoundTrip(line, step.expected);
    }
}

TEST_F(HostLinkTest, AreaInfoRequestedFromInsideTheCallbackArrivesAsDeviceInfo)
{
    // The program asks for the area table while it handles an alarm, inside the callback.
    auto requestResult = std::make_shared<std::atomic<int>>(-1);
    // The hook reacts to the alarm alone. The reply doesn't contain that word, so it can't set off
    // another request. The result is shared by pointer because Inbox keeps the hook, which may
    // outlive this function's locals if an ASSERT returns early.
    Inbox::Instance().SetHook([requestResult](const std::string &text) {
        if (Contains(text, "alarm"))
            *requestResult = tarq_zavik_client_get_machine_areainfo(1);
    });
    Connect();
    // The numbers are area 2, zone 6 and event flag 0, which come back as partcode, guardcode and
    // eventflag in the text compared below.
    ASSERT_TRUE(m_host.Send("@alarm 2 6 0"));
    const auto reply = Inbox::Instance().WaitFor([](const std::string &t) { return Contains(t, "设备信息"); });
    ASSERT_TRUE(reply.has_value()) << m_host.Transcript();
    // The result is stored by now: one library thread makes the deliveries, so the callback that
    // handled the alarm had returned before the reply was delivered.
    EXPECT_EQ(requestResult->load(), 1);
    EXPECT_TRUE(m_host.Expect("areainfo connect=1")) << m_host.Transcript();

    const std::vector<std::string> texts = Inbox::Instance().Texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})");
    EXPECT_EQ(texts[1], kDeviceInfo);
    EXPECT_FALSE(Contains(texts[1], "alarm")) << "the reply must not route as an alarm";

    // The tables read back the way the program looks names up.
    const movra::JsonPtr info(cJSON_Parse(texts[1].c_str()));
    ASSERT_NE(info, nullptr);
    // The lookup works because both the payload and this key are GBK bytes. Index 1 is the second
    // area, the one with areaNo 2.
    const cJSON *area = cJSON_GetArrayItem(cJSON_GetObjectItem(info.get(), "基本分区"), 1);
    EXPECT_STREQ(cJSON_GetObjectItem(area, "areaName")->valuestring, "仓库");
    const cJSON *zone = cJSON_GetArrayItem(cJSON_GetObjectItem(area, "防区"), 0);
    EXPECT_STREQ(cJSON_GetObjectItem(zone, "zoneName")->valuestring, "红外探测器");
}

TEST_F(HostLinkTest, RequestsReachTheHostOnlyOnALiveLink)
{
    struct Case {
        int (*call)(int, int, int);
        int connect, type, number;
        std::string hostLine;
    };
    // The extreme values show that a full signed 32-bit number survives the trip. The smallest is
    // written as -2147483647 - 1 because 2147483648 doesn't fit in an int before the minus sign is
    // applied.
    const Case cases[] = {
        {tarq_zavik_client_operate_place, 1, 3, 12, "place connect=1 type=3 number=12"},
        {tarq_zavik_client_operate_place, 1, 1, 0, "place connect=1 type=1 number=0"},
        {tarq_zavik_client_operate_remove, 1, 2, 5, "remove connect=1 type=2 number=5"},
        {tarq_zavik_client_operate_remove, -7, 5, 2147483647, "remove connect=-7 type=5 number=2147483647"},
        {tarq_zavik_client_operate_place, 2, -2147483647 - 1, -1, "place connect=2 type=-2147483648 number=-1"},
    };

    // The same calls run before the connect, during the link and after the disconnect, so that the
    // link is the one thing that differs between 0 and 1.
    for (const Case &c : cases)
        EXPECT_EQ(c.call(c.connect, c.type, c.number), 0) << "no link yet";
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0);

    Connect();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.hostLine);
        EXPECT_EQ(c.call(c.connect, c.type, c.number), 1);
        EXPECT_TRUE(m_host.Expect(c.hostLine)) << m_host.Transcript();
    }
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(9), 1);
    EXPECT_TRUE(m_host.Expect("areainfo connect=9")) << m_host.Transcript();

    ASSERT_EQ(tarq_zavik_client_disconnect(), 1);
    for (const Case &c : cases)
        EXPECT_EQ(c.call(c.connect, c.type, c.number), 0) << "after disconnect";
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0);
}

TEST_F(HostLinkTest, ReconnectsAfterTheHostDropsTheLink)
{
    struct Case {
        int exportType;
        std::string lost, restored, message;
    };
    // Link messages follow the export type like the host's own messages, so the second row expects
    // them as XML.
    const std::string xmlLost = std::string(kXmlHead) +
                                "<root><message>linkstate</message><state>lost</state><reason>closed by the host</reason></root>";
    const std::string xmlRestored =
        std::string(kXmlHead) + "<root><message>linkstate</message><state>restored</state></root>";
    const Case cases[] = {
        {1, LostBecause("closed by the host"), kRestored, R"({"message":"status","after":"drop"})"},
        {2, xmlLost, xmlRestored, std::string(kXmlHead) + "<root><message>status</message><after>drop</after></root>"},
    };
    // Connected once for both rows: the second row drops the link that the library restored in the
    // first, so recovery has to work repeatedly.
    Connect();
    for (const Case &c : cases) {
        SCOPED_TRACE("export type " + std::to_string(c.exportType));
        ASSERT_EQ(tarq_zavik_client_set_export_type(c.exportType), 1);
        // Marks where this row's messages begin. With an empty inbox the first row starts at 0,
        // with lost at 0, restored at 1 and the status at 2, so the second row starts at 3.
        const std::size_t before = Inbox::Instance().Count();
        ASSERT_TRUE(m_host.Send("@drop"));
        ASSERT_TRUE(m_host.Expect("client disconnected"));
        ASSERT_TRUE(m_host.Expect("client connected")) << "the library comes back by itself";
        const auto restored = Inbox::Instance().WaitForText(c.restored, before);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(Inbox::Instance().Texts()[before], c.lost);
        EXPECT_EQ(*restored, before + 1) << "one lost, one restored, nothing else";

        // The message and the request after it show that the restored link carries traffic in both
        // directions.
        RoundTrip(R"({"message":"status","after":"drop"})", c.message);
        EXPECT_EQ(tarq_zavik_client_operate_place(1, 4, 3), 1);
        EXPECT_TRUE(m_host.Expect("place connect=1 type=4 number=3")) << m_host.Transcript();
    }
    // Neither the link messages nor the status texts may contain the words that mark an alarm or
    // an area table, or a reconnect could be taken for one of them.
    for (const std::string &text : Inbox::Instance().Texts()) {
        EXPECT_FALSE(Contains(text, "alarm")) << text;
        EXPECT_FALSE(Contains(text, "设备信息")) << text;
    }
}

TEST_F(HostLinkTest, ReconnectsWhenARestartedHostListensAgain)
{
    Connect();
    // Saved before the host is killed, because the library goes on trying the address it was given
    // and the new host must listen on that same port.
    const int port = m_host.Port();
    m_host.Kill();
    // Until the library has noticed the loss, a request could still be accepted on the old link,
    // so the check below has to wait for this message.
    ASSERT_TRUE(Inbox::Instance().WaitFor(IsLost));
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0) << "no link while the host is away";

    SimulatedHost restarted;
    ASSERT_TRUE(restarted.Start({}, port)) << restarted.Transcript();
    ASSERT_TRUE(restarted.Expect("client connected")) << restarted.Transcript();
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    const std::size_t before = Inbox::Instance().Count();
    ASSERT_TRUE(restarted.Send(R"({"message":"heartbeat"})"));
    EXPECT_TRUE(Inbox::Instance().WaitForText(R"({"message":"heartbeat"})", before));
    // Ends the link before the restarted host goes out of scope, so that its going away isn't one
    // more drop to recover from.
    tarq_zavik_client_disconnect();
}

// A host that comes up after the program (a service started at boot before it): the
// failed first connect goes on in the background and the link comes up as after a drop.
TEST_F(HostLinkTest, FailedFirstConnectKeepsTryingUntilTheHostIsUp)
{
    int port = 0;
    {
        // The inner block ends the hold on the port before the late host starts on the same
        // number.
        const RefusingPort refusing;
        port = refusing.port();
        EXPECT_EQ(tarq_zavik_client_connect("127.0.0.1", port, 1000), 0);
        EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 0) << "no link yet";
    }
    SimulatedHost late;
    ASSERT_TRUE(late.Start(m_dir.file("scenario.json").string(), port)) << late.Transcript();
    ASSERT_TRUE(late.Expect("client connected")) << late.Transcript();
    ASSERT_TRUE(Inbox::Instance().WaitForText(kRestored));
    EXPECT_EQ(Inbox::Instance().Texts(), std::vector<std::string>{kRestored}) << "no lost message before it";

    // Without a third number the event flag is 0, giving the same text as the alarm with an
    // explicit 0 in the area info test.
    ASSERT_TRUE(late.Send("@alarm 2 6"));
    EXPECT_TRUE(Inbox::Instance().WaitForText(
        R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})"));
    EXPECT_EQ(tarq_zavik_client_get_machine_areainfo(1), 1);
    EXPECT_TRUE(late.Expect("areainfo connect=1")) << late.Transcript();
    tarq_zavik_client_disconnect();
}

// disconnect, uninit and a new connect each end the background attempts: a host that
// comes up afterwards sees no client.
TEST_F(HostLinkTest, BackgroundAttemptsEndWithDisconnectUninitOrANewConnect)
{
    struct Case {
        const char *name;
        std::function<void()> end;
    };
    const Case cases[] = {
        {"disconnect", [] { EXPECT_EQ(tarq_zavik_client_disconnect(), 1); }},
        {"uninit", [] { EXPECT_EQ(tarq_zavik_client_uninit(), 1); }},
        {"connect elsewhere", [this] { EXPECT_EQ(tarq_zavik_client_connect("127.0.0.1", m_host.Port(), 1000), 1); }},
    };
    std::vector<int> ports;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Repeated in each row because uninit forgets the callback, and the row after it needs one
        // again.
        ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
        const RefusingPort refusing;
        EXPECT_EQ(tarq_zavik_client_connect("127.0.0.1", refusing.port(), 1000), 0);
        // Runs while the port still refuses, so no background attempt can have succeeded before it
        // is ended.
        c.end();
        ports.push_back(refusing.port());
    }
    // Hosts on all three ports for longer than the longest wait between attempts.
    std::vector<std::unique_ptr<SimulatedHost>> late;
    // The hosts start after the loop, when the port holders of the rows are gone and their ports
    // are free to listen on.
    for (const int port : ports) {
        late.push_back(std::make_unique<SimulatedHost>());
        ASSERT_TRUE(late.back()->Start({}, port)) << late.back()->Transcript();
    }
    // The first wait covers them all: a later host's line would already be there.
    std::chrono::milliseconds wait(5500);
    for (const auto &host : late) {
        EXPECT_FALSE(host->Expect("client connected", wait)) << host->Transcript();
        wait = std::chrono::milliseconds(50);
    }
    // The last row left a live link to the fixture's host, which is closed here.
    tarq_zavik_client_disconnect();
}

// The library initialised with the recorder and connected to a bare peer, which has
// not accepted the link yet.
void ConnectToBarePeer(BarePeer &peer)
{
    // These tests use no fixture, so the helper itself clears what earlier tests left in the
    // shared recorder.
    Inbox::Instance().Reset();
    ASSERT_EQ(tarq_zavik_client_init(&Inbox::Callback, kValue), 1);
    // The bare-peer tests compare link messages in their JSON form, so the type is set here and
    // doesn't depend on what an earlier test chose.
    ASSERT_EQ(tarq_zavik_client_set_export_type(1), 1);
    // This succeeds before the peer accepts, because the system completes the TCP handshake for a
    // listening socket and queues the connection.
    ASSERT_EQ(tarq_zavik_client_connect("127.0.0.1", peer.Port(), 2000), 1);
}

TEST(LinkProtocolTest, BrokenStreamsDropTheLinkAndTheLibraryReconnects)
{
    // Builds one frame: the bytes M and V, version 1, the type, the payload length in four bytes
    // with the highest first, then the payload. A payload of 300 bytes gets the length 00 00 01
    // 2C.
    auto frame = [](unsigned char type, const std::string &payload) {
        std::string out = {'M', 'V', '\x01', static_cast<char>(type)};
        const auto n = static_cast<std::uint32_t>(payload.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<char>((n >> shift) & 0xFF));
        return out + payload;
    };
    struct Case {
        const char *name;
        std::string bytes;
        std::string reason; // in the link-lost message
    };
    // The byte counts are given because these strings contain zero bytes, where a plain literal
    // would end. The header is 8 bytes, so the 9-byte rows carry a payload of one byte. The length
    // 01 00 00 01 is 16777217, one more than 16 MiB, and both over-long rows send no such payload:
    // the header alone must be enough to refuse them.
    const Case cases[] = {
        {"wrong magic", std::string("XV\x01\x01\x00\x00\x00\x01x", 9), "broken stream: bad magic"},
        {"unknown version", std::string("MV\x02\x01\x00\x00\x00\x01x", 9), "broken stream: unsupported version"},
        {"longer than 16 MiB", std::string("MV\x01\x01\x01\x00\x00\x01", 8), "broken stream: frame too long"},
        {"length 2^32-1", std::string("MV\x01\x01\xFF\xFF\xFF\xFF", 8), "broken stream: frame too long"},
        {"request of the wrong size", frame(0x10, "abc"), "broken stream: bad request length"},
        {"NUL inside a message", frame(0x01, std::string("{\"a\":\0}", 7)), "broken stream: NUL byte in message"},
    };
    Inbox &inbox = Inbox::Instance();
    BarePeer peer;
    // An ASSERT that fails inside the helper returns from the helper alone; this wrapper ends the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(ConnectToBarePeer(peer));
    ASSERT_TRUE(peer.Accept());

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = inbox.Count();
        // Frames before the broken one still count; a frame of an unknown type is skipped.
        ASSERT_TRUE(peer.Send(frame(0x01, "before") + frame(0x7E, "future") + c.bytes + frame(0x01, "after")));
        ASSERT_TRUE(inbox.WaitForText(LostBecause(c.reason), before));
        ASSERT_TRUE(peer.Accept()) << "the library reconnects";
        // Searched from this row's start, since earlier rows left the same restored text in the
        // inbox.
        ASSERT_TRUE(inbox.WaitForText(kRestored, before));
        const std::vector<std::string> texts = inbox.Texts();
        // The unknown frame type leaves no trace, and neither does the frame sent behind the
        // broken one: once the stream is broken, the rest of its bytes is dropped with the link.
        const std::vector<std::string> expected{"before", LostBecause(c.reason), kRestored};
        // Takes everything from this row's start to the end, so an extra message fails too. Each
        // row adds three, so the rows start at 0, 3, 6 and so on.
        EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(before), texts.end()), expected);
    }
    // After six broken streams the current link must still deliver.
    EXPECT_TRUE(peer.Send(frame(0x01, "still here")));
    EXPECT_TRUE(inbox.WaitForText("still here"));
    tarq_zavik_client_uninit();
    EXPECT_TRUE(peer.WaitForClose()) << "disconnect closes the socket";
    inbox.Reset();
}

// A host that accepts the link and closes it at once, again and again: each wait before
// the next attempt doubles from 200 ms up to 5 s and stays there, since no link held
// for 30 s. (Starting over at 200 ms after every link made 150 connections in 30 s;
// these 8 connections take over 16 s.)
TEST(LinkProtocolTest, AHostThatAcceptsAndClosesAtOnceIsTriedLessAndLessOften)
{
    using Clock = std::chrono::steady_clock;
    // Each wait is twice the one before until 3200, which would give 6400 and is held at 5000. The
    // seven waits add up to 16.2 s.
    const int waitsMs[] = {200, 400, 800, 1600, 3200, 5000, 5000};
    Inbox &inbox = Inbox::Instance();
    BarePeer peer;
    ASSERT_NO_FATAL_FAILURE(ConnectToBarePeer(peer));
    std::vector<Clock::time_point> accepted;
    // Runs once more than there are waits, because seven gaps need eight connections. The first
    // accept takes the link that the helper opened.
    for (std::size_t i = 0; i <= std::size(waitsMs); ++i) {
        ASSERT_TRUE(peer.Accept()) << "connection " << i; // closes the one before
        accepted.push_back(Clock::now());
    }
    // Just the lower bound is checked, since a busy machine may make a connection later than
    // planned but not earlier.
    for (std::size_t i = 0; i < std::size(waitsMs); ++i) {
        const auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(accepted[i + 1] - accepted[i]);
        // A wait may end up to a millisecond early (poll counts whole milliseconds).
        EXPECT_GE(gap.count(), waitsMs[i] - 2) << "wait before connection " << i + 1;
    }
    // Every drop and every restore is still delivered.
    ASSERT_TRUE(inbox.WaitForCount(2 * std::size(waitsMs)));
    const std::vector<std::string> texts = inbox.Texts();
    // Each of the seven drops leaves a pair, lost at the even index and restored at the odd one,
    // from 0 and 1 up to 12 and 13. The eighth connection is still open and adds nothing.
    for (std::size_t i = 0; i < 2 * std::size(waitsMs); ++i)
        EXPECT_EQ(texts[i], i % 2 == 0 ? LostBecause("closed by the host") : std::string(kRestored)) << i;
    // Stops the library while the peer still exists, so that closing the last link doesn't start
    // another round of attempts.
    tarq_zavik_client_uninit();
    inbox.Reset();
}

} // namespace
