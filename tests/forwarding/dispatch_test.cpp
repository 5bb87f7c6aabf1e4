// The chain from a delivered message to the data log, the forward record and the
// POST body, byte for byte.
#include <chrono>
#include <ctime>
#include <iterator>
#include <optional>
#include <deque>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/waitingalarms.h"
#include "httpcapture.h"
#include "support/logexpect.h"
#include "logging/daystamp.h"
#include "forwarding/alarmchain.h"
#include "support/childprocess.h"
#include "support/fakeclient.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

using movratest::CaptureServer;
using movratest::FakeClient;
using movratest::N;
using movratest::Q;
using movratest::ReadFileBytes;
using movratest::TempDir;

namespace {

// These three texts spell the one instant MarchFifth() returns: 2016-03-05 14:07:09 gives the time
// line and the 20160305 in both file names. Change one and the others must follow, or nearly all
// comparisons in the table fail.
const std::string kTimeLine = "现在时间是2016年03月05日 14:07:09";
const std::string kDataLog = "data_20160305.log";
const std::string kRecord = "demo_20160305.json";

// The instant SetUp hands the clock. It is never advanced unless a test calls SetTimes, so
// expected logs can repeat one time line however long the test really takes.
std::time_t MarchFifth()
{
    return movratest::LocalTime(2016, 3, 5, 14, 7, 9);
}

// Expected pieces of the data log.
std::string Head(const std::string &raw)
{
    // Three lines open the block of a delivered message: the time, the entry mark and the message
    // as it came. A block without the entry mark and the raw text comes from the timer or the stop
    // path, not from a message.
    return Q(kTimeLine) + Q("********** enter CallBack DealJSONData! ") + Q(raw);
}

// The raw alarm appears twice, once on entry and once when it is taken as an alarm. The codes are
// written here as bare numbers, while a reply's block writes the same codes as quoted texts. With
// accepted false the success line gives way to the failure line and the connection number's two
// lines drop out; the code lines stay.
std::string AlarmLines(const std::string &raw, int connect, int partcode, int guardcode, bool accepted = true)
{
    std::string lines = Head(raw) + Q("enter PostData!") + Q("---------------szJSONAlarm111111:") + Q(raw);
    if (accepted)
        lines += Q("tarq_zavik_client_get_machine_areainfo success!") + Q("报警主机连接号为：") + N(connect);
    else
        lines += Q("tarq_zavik_client_get_machine_areainfo failure!");
    return lines + Q("分区号为：") + N(partcode) + Q("防区号为：") + N(guardcode);
}

// The lines a reply writes for each waiting alarm before its forward.
std::string CodeLines(const std::string &partcodestr, const std::string &guardcodestr)
{
    return Q("设备信息***********:") + Q(partcodestr) + Q(guardcodestr);
}

// The codes are those of the first alarm the reply serves. When it serves several, the later ones
// add CodeLines and ForwardLines without a new Head. When it serves none, they are the codes of
// the latest alarm, or 0 and 0 before any alarm came.
std::string LookupLines(const std::string &raw, const std::string &partcodestr, const std::string &guardcodestr)
{
    return Head(raw) + CodeLines(partcodestr, guardcodestr);
}

// The order is fixed: mark, area name, zone name, the JSON that is sent, end mark. A name that was
// not found still takes its line, as an empty quoted text, so an alarm without names has as many
// lines as one with them.
std::string ForwardLines(const std::string &partname, const std::string &guardname, const std::string &enriched)
{
    return Q("该数据为报警数据，报送!") + Q(partname) + Q(guardname) + Q(enriched) + Q("报送报警数据end!");
}

// The same lines under another time line.
std::string WithTimeLine(std::string lines, const std::string &timeLine)
{
    // The search goes on behind the text just put in, at + to.size(). Restarting at the same place
    // would loop for ever if the new time line contained the old one.
    const std::string from = Q(kTimeLine);
    const std::string to = Q(timeLine);
    for (size_t at = lines.find(from); at != std::string::npos; at = lines.find(from, at + to.size()))
        lines.replace(at, from.size(), to);
    return lines;
}

// What follows this line depends on the reason. When nothing waits, an empty text follows; when
// the alarm did not parse, the rest of its text from the failing place follows; when the alarm has
// no "message" at all, nothing follows. An alarm whose "message" holds another value does not even
// get this line.
std::string NotForwarded()
{
    return Q("Error parse szJSONAlarm : ");
}

// One pair of lines for each forwarded alarm. The time is a clock reading of its own, later than
// the one that heads the data log's block, so the two can differ, as the test around midnight
// shows.
std::string RecordLines(const std::string &enriched)
{
    return Q(kTimeLine) + Q(enriched);
}

// The JSON goes in unescaped, which fits only texts without characters the form encoding must
// replace. A case that has one writes the escape by hand: 1.000000e+60 is expected as
// 1.000000e%2B60.
std::string Body(const std::string &utf8Enriched)
{
    return "key=" + utf8Enriched;
}

// 淺 in GBK: its second byte is 5C, a backslash to anything reading byte by byte.
// Written as bytes, since the compiler's GBK conversion of a literal may treat that
// byte as an escape.
const std::string kQian = "\x9C\x5C";

// The host's messages (GBK) and what the chain makes of them.
const std::string kAlarm =
    R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";
// It comes from connection 4, so kReply, which names connection 1, does not serve it. Pair it with
// ReplyFor(4) or with a reply that names no connection.
const std::string kKeyboardAlarm =
    R"({"message":"alarm","connect":4,"eventflag":1,"partcode":2,"guardcode":6,"eventname":"周界报警"})";
// Area 2 with zone 6 stands in both tables under different names, so the names in a result tell
// which table was searched. Area 1 has a zone 6 as well, so a search that lost track of the area
// would show up as the wrong zone name.
const std::string kReply =
    R"({"message":"设备信息","connect":1,"基本分区":[{"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"6","zoneName":"前门"}]},)"
    R"({"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"5","zoneName":"卷帘门"},{"zoneNo":"6","zoneName":"红外探测器"}]}],)"
    R"("键盘分区":[{"dkAreaNo":"2","dkAreaName":"二楼键盘","防区或从分区":[{"dkZoneNo":"6","dkZoneName":"机房门磁"}]}]})";
// The same reply from the host connection with this number.
std::string ReplyFor(int connect)
{
    // Needs the text "connect":1, in kReply exactly as written, comma included. If an edit of
    // kReply removes it, find gives npos and replace throws std::out_of_range.
    std::string reply = kReply;
    const std::string from = R"("connect":1,)";
    reply.replace(reply.find(from), from.size(), R"("connect":)" + std::to_string(connect) + ",");
    return reply;
}
// It carries no connection number, so it answers for alarms of whatever connection is waiting: one
// test uses it for connection 3, a table row for connection 4.
const std::string kBasicOnlyReply =
    R"({"message":"设备信息","基本分区":[{"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":"红外探测器"}]}]})";

// kAlarm after a search of the basic table: 2 became the name of area 2 and 6 the name of its zone
// 6. The two names stand where the numbers stood, and the order of the members is kept.
const std::string kEnriched =
    R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";
// The same text in UTF-8, since the body is sent in UTF-8 while the logs keep the host's GBK.
// Storing a u8 literal in a std::string works up to C++17; from C++20 such a literal is made of
// char8_t and does not convert.
const std::string kEnrichedUtf8 =
    u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";

// Runs with a fixed clock, a fresh working directory, the fake library and a
// loopback HTTP service as the configured URL.
class ChainTest : public ::testing::Test {
protected:
    // m_times gets its first instant before the clock is installed, because NextTime() reads
    // front() and must not meet an empty queue. The fake library is one instance shared by the
    // tests, so results or handlers of an earlier test are cleared first.
    void SetUp() override
    {
        FakeClient::Instance().Reset();
        m_times.push_back(MarchFifth());
        movra::SetClockForTesting([this] { return NextTime(); });
        movratest::Inside(chain).m_strUrl = server.url();
    }
    void TearDown() override
    {
        // The clock's function holds a pointer to this fixture. It is taken back here, while the
        // fixture still lives; left in place, the next reading would go through a dangling
        // pointer.
        movra::SetClockForTesting({});
        FakeClient::Instance().Reset();
    }

    // The clock gives these instants one per reading; the last one stays.
    void SetTimes(std::deque<std::time_t> times)
    {
        // The given queue must hold at least one instant. The lock is needed because messages are
        // delivered from other threads in some tests, and a clock reading there changes the same
        // queue.
        std::lock_guard<std::mutex> lock(m_timeMutex);
        m_times = std::move(times);
    }

    // Tests read the files and the captured bodies right after this returns, so they count on the
    // whole handling, the post included, being over by then. The exception is a call made from
    // inside a request of the library, whose message is handled after the current one.
    void Deliver(const std::string &text) { movratest::Inside(chain).DealJSONData(text.c_str()); }
    // A file that is not there reads as an empty text, so comparing with "" also serves to say
    // that nothing was written.
    std::string File(const std::string &name) const { return ReadFileBytes(dir.file(name)); }

    // Picks the area-information requests out of the calls the fake library recorded, keeping
    // their order. The first argument of the call is the connection number.
    std::vector<int> AreaInfoRequests() const
    {
        std::vector<int> connects;
        for (const movratest::ClientCall &call : FakeClient::Instance().Calls())
            if (call.name == "get_machine_areainfo")
                connects.push_back(call.args.at(0));
        return connects;
    }

    // The order of these members matters: they are destroyed from the last to the first, so the
    // chain goes before the server it posts to and the directory it writes in.
    TempDir dir;
    CaptureServer server{200, "stored"};
    movra::AlarmChain chain;

private:
    // A queue {a, b, c} gives a, b, c, c and so on: an instant is dropped after its reading only
    // while another stands behind it. A test can thus place single readings and need not know how
    // many follow.
    std::time_t NextTime()
    {
        std::lock_guard<std::mutex> lock(m_timeMutex);
        const std::time_t now = m_times.front();
        if (m_times.size() > 1)
            m_times.pop_front();
        return now;
    }

    std::mutex m_timeMutex;
    // Guarded by m_timeMutex. Never left empty, since front() of an empty deque is undefined
    // behaviour.
    std::deque<std::time_t> m_times;
};

// One forward, every byte written out without the helpers above.
TEST_F(ChainTest, OneForwardedAlarmByteForByte)
{
    // The alarm comes from connection 3 and the reply names no connection, so the reply serves it.
    // Without an eventcode or a time in the alarm the expected text stays short enough to check by
    // eye.
    Deliver(R"({"message":"alarm","connect":3,"eventflag":0,"partcode":2,"guardcode":6})");
    Deliver(kBasicOnlyReply);

    // This pins the line format itself: texts in double quotes with inner quotes escaped by a
    // backslash, numbers bare, CR LF at the end of each line. A mistake that the helpers shared
    // with the chain would pass in the table but not here.
    EXPECT_EQ(File(kDataLog),
              "\"现在时间是2016年03月05日 14:07:09\"\r\n"
              "\"********** enter CallBack DealJSONData! \"\r\n"
              "\"{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":3,\\\"eventflag\\\":0,\\\"partcode\\\":2,\\\"guardcode\\\":6}\"\r\n"
              "\"enter PostData!\"\r\n"
              "\"---------------szJSONAlarm111111:\"\r\n"
              "\"{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":3,\\\"eventflag\\\":0,\\\"partcode\\\":2,\\\"guardcode\\\":6}\"\r\n"
              "\"tarq_zavik_client_get_machine_areainfo success!\"\r\n"
              "\"报警主机连接号为：\"\r\n"
              "3\r\n"
              "\"分区号为：\"\r\n"
              "2\r\n"
              "\"防区号为：\"\r\n"
              "6\r\n"
              "\"现在时间是2016年03月05日 14:07:09\"\r\n"
              "\"********** enter CallBack DealJSONData! \"\r\n"
              "\"{\\\"message\\\":\\\"设备信息\\\",\\\"基本分区\\\":[{\\\"areaNo\\\":\\\"2\\\",\\\"areaName\\\":\\\"仓库\\\","
              "\\\"防区\\\":[{\\\"zoneNo\\\":\\\"6\\\",\\\"zoneName\\\":\\\"红外探测器\\\"}]}]}\"\r\n"
              "\"设备信息***********:\"\r\n"
              "\"2\"\r\n"
              "\"6\"\r\n"
              "\"该数据为报警数据，报送!\"\r\n"
              "\"仓库\"\r\n"
              "\"红外探测器\"\r\n"
              "\"{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":3,\\\"eventflag\\\":0,\\\"partcode\\\":\\\"仓库\\\",\\\"guardcode\\\":\\\"红外探测器\\\"}\"\r\n"
              "\"报送报警数据end!\"\r\n");
    EXPECT_EQ(File(kRecord), "\"现在时间是2016年03月05日 14:07:09\"\r\n"
                             "\"{\\\"message\\\":\\\"alarm\\\",\\\"connect\\\":3,\\\"eventflag\\\":0,"
                             "\\\"partcode\\\":\\\"仓库\\\",\\\"guardcode\\\":\\\"红外探测器\\\"}\"\r\n");
    EXPECT_EQ(server.Bodies(),
              std::vector<std::string>{u8R"(key={"message":"alarm","connect":3,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})"});
    // The service's answer is kept as it came, without quotes, time line or line end, under the
    // date of the clock.
    EXPECT_EQ(File("respone_20160305.txt"), "stored");
    EXPECT_EQ(AreaInfoRequests(), std::vector<int>{3});
    // The pending alarm keeps its numeric codes; only the copy was rewritten.
    EXPECT_EQ(movratest::Inside(chain).m_strAlarmJson, R"({"message":"alarm","connect":3,"eventflag":0,"partcode":2,"guardcode":6})");
}

// One row of the table: messages delivered in order, then the complete contents expected
// afterwards. Rows are filled by position, so a new member belongs at the end with a default
// value, as areaInfoResult has, or existing rows would shift.
struct ChainCase {
    const char *name;
    std::vector<std::string> messages;
    std::string dataLog;
    std::string record;
    std::vector<std::string> bodies;
    // An alarm asks as soon as it arrives, so a row with two alarms expects two requests even if
    // one reply serves both. A reply by itself asks for nothing.
    std::vector<int> requests; // connection numbers of the area-information requests
    // What the fake library returns for the request: 1 is taken as accepted, 0 as refused.
    int areaInfoResult = 1;
};

// GoogleTest finds this by the argument's type and prints the name of a failing row; without it
// the raw bytes of the struct would be printed.
void PrintTo(const ChainCase &c, std::ostream *out)
{
    *out << c.name;
}

std::vector<ChainCase> ChainCases()
{
    std::vector<ChainCase> cases;

    cases.push_back({"BasicTableForEventFlag0",
                     {kAlarm, kReply},
                     AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                         ForwardLines("仓库", "红外探测器", kEnriched),
                     RecordLines(kEnriched),
                     {Body(kEnrichedUtf8)},
                     {1}});

    {
        const std::string enriched =
            R"({"message":"alarm","connect":4,"eventflag":1,"partcode":"二楼键盘","guardcode":"机房门磁","eventname":"周界报警"})";
        cases.push_back(
            {"KeyboardTableForEventFlag1",
             {kKeyboardAlarm, ReplyFor(4)},
             AlarmLines(kKeyboardAlarm, 4, 2, 6) + LookupLines(ReplyFor(4), "2", "6") +
                 ForwardLines("二楼键盘", "机房门磁", enriched),
             RecordLines(enriched),
             {Body(u8R"({"message":"alarm","connect":4,"eventflag":1,"partcode":"二楼键盘","guardcode":"机房门磁","eventname":"周界报警"})")},
             {4}});
    }
    {
        // The value 7 stands for anything but 1. Rows without an eventflag also end up in the
        // basic table.
        const std::string alarm = R"({"message":"alarm","connect":1,"eventflag":7,"partcode":2,"guardcode":6})";
        const std::string enriched = R"({"message":"alarm","connect":1,"eventflag":7,"partcode":"仓库","guardcode":"红外探测器"})";
        cases.push_back({"AnyOtherFlagSearchesTheBasicTable",
                         {alarm, kReply},
                         AlarmLines(alarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                             ForwardLines("仓库", "红外探测器", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"eventflag":7,"partcode":"仓库","guardcode":"红外探测器"})")},
                         {1}});
    }
    {
        // The alarm is not held back for want of a table: it goes out at once with empty names in
        // place of both codes. Area 2 with zone 6 does exist in the basic table, and finding it
        // there would be the error this row looks for.
        const std::string enriched =
            R"({"message":"alarm","connect":4,"eventflag":1,"partcode":"","guardcode":"","eventname":"周界报警"})";
        cases.push_back({"Flag1WithOnlyTheBasicTableFindsNothing",
                         {kKeyboardAlarm, kBasicOnlyReply},
                         AlarmLines(kKeyboardAlarm, 4, 2, 6) + LookupLines(kBasicOnlyReply, "2", "6") +
                             ForwardLines("", "", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":4,"eventflag":1,"partcode":"","guardcode":"","eventname":"周界报警"})")},
                         {4}});
    }

    // No alarm has come yet, so the codes are logged as 0 and 0, and there is neither a record, a
    // body nor a request.
    cases.push_back({"ReplyBeforeAnyAlarm",
                     {kReply},
                     LookupLines(kReply, "0", "0") + NotForwarded() + Q(""),
                     "",
                     {},
                     {}});

    {
        // Every alarm waits with its own codes; a reply without a connection number
        // forwards both, oldest first, and the reply to the second request finds
        // nothing waiting.
        const std::string second = R"({"message":"alarm","connect":2,"eventflag":1,"partcode":2,"guardcode":6})";
        const std::string enriched = R"({"message":"alarm","connect":2,"eventflag":1,"partcode":"二楼键盘","guardcode":"机房门磁"})";
        std::string reply = kReply;
        // With the member cut out the reply serves connections 1 and 2 alike. kReply as it stands
        // would serve the first alarm and leave the second waiting.
        reply.erase(reply.find(R"("connect":1,)"), std::string(R"("connect":1,)").size());
        // The second alarm's part of the log starts with its code lines, without a new Head, as
        // both are served inside the handling of one message. The second delivery of the reply
        // still logs 2 and 6, now from the latest alarm and no longer from a waiting one.
        cases.push_back({"AlarmsBeforeTheReplyAreEachForwardedOnceOldestFirst",
                         {kAlarm, second, reply, reply},
                         AlarmLines(kAlarm, 1, 2, 6) + AlarmLines(second, 2, 2, 6) + LookupLines(reply, "2", "6") +
                             ForwardLines("仓库", "红外探测器", kEnriched) + CodeLines("2", "6") +
                             ForwardLines("二楼键盘", "机房门磁", enriched) + LookupLines(reply, "2", "6") +
                             NotForwarded() + Q(""),
                         RecordLines(kEnriched) + RecordLines(enriched),
                         {Body(kEnrichedUtf8),
                          Body(u8R"({"message":"alarm","connect":2,"eventflag":1,"partcode":"二楼键盘","guardcode":"机房门磁"})")},
                         {1, 2}});
    }
    {
        // Zone 6 exists in areas 1 and 2, but without a matching area no zone is searched, so both
        // names stay empty.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":9,"guardcode":6})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"","guardcode":""})";
        cases.push_back({"NoAreaMatchesGivesEmptyNames",
                         {alarm, kReply},
                         AlarmLines(alarm, 1, 9, 6) + LookupLines(kReply, "9", "6") + ForwardLines("", "", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"","guardcode":""})")},
                         {1}});
    }
    {
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":99})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":""})";
        cases.push_back({"AreaWithoutTheZoneGivesTheAreaNameOnly",
                         {alarm, kReply},
                         AlarmLines(alarm, 1, 2, 99) + LookupLines(kReply, "2", "99") +
                             ForwardLines("仓库", "", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":""})")},
                         {1}});
    }
    {
        // Codes compare as texts: 01, " 1" and 1.0 are not 1; 07 is not 7.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":1,"guardcode":7})";
        // The entries that look like 1 come before the real one, and 07 comes before 7. A
        // comparison by numeric value would stop at the first of them and give a wrong name
        // instead of the expected one.
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaNo":"01","areaName":"零一","防区":[{"zoneNo":"7","zoneName":"错"}]},)"
            R"({"areaNo":" 1","areaName":"空格一"},{"areaNo":"1.0","areaName":"一点零"},)"
            R"({"areaNo":"1","areaName":"一区","防区":[{"zoneNo":"07","zoneName":"零七"},{"zoneNo":"7","zoneName":"七号"}]}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"一区","guardcode":"七号"})";
        cases.push_back({"CodesMatchAsTextsOnly",
                         {alarm, reply},
                         AlarmLines(alarm, 1, 1, 7) + LookupLines(reply, "1", "7") + ForwardLines("一区", "七号", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"一区","guardcode":"七号"})")},
                         {1}});
    }
    {
        // -3.9 is cut toward zero to -3 and then compared as the text "-3". The entries for 3 and
        // 1 stand first, so dropping the sign would pick them.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":-3.9,"guardcode":-1})";
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaNo":"3","areaName":"正三"},{"areaNo":"-3","areaName":"负三","防区":[{"zoneNo":"1","zoneName":"正一"},{"zoneNo":"-1","zoneName":"负一"}]}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"负三","guardcode":"负一"})";
        cases.push_back({"NegativeCodesMatchOnlyWithTheMinusSign",
                         {alarm, reply},
                         AlarmLines(alarm, 1, -3, -1) + LookupLines(reply, "-3", "-1") +
                             ForwardLines("负三", "负一", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"负三","guardcode":"负一"})")},
                         {1}});
    }
    {
        // The first area with the number wins and only its zones are searched.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":3,"guardcode":8})";
        // Zone 8 is listed only under the second area 3. The search ends with the first area 3,
        // which has just zone 1, so the area name is found and the zone name stays empty.
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaNo":"3","areaName":"甲区","防区":[{"zoneNo":"1","zoneName":"甲一"}]},)"
            R"({"areaNo":"3","areaName":"乙区","防区":[{"zoneNo":"8","zoneName":"乙八"}]}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"甲区","guardcode":""})";
        cases.push_back({"FirstOfTwoEqualAreasWins",
                         {alarm, reply},
                         AlarmLines(alarm, 1, 3, 8) + LookupLines(reply, "3", "8") + ForwardLines("甲区", "", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"甲区","guardcode":""})")},
                         {1}});
    }
    {
        // Elements without a string number are passed over; a matched element without
        // a string name gives an empty name and still ends its search.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})";
        // Traced: the first two areas are passed over, one without a number and one with the
        // number 2 instead of the text. The third matches but has no name, so the area name is
        // empty. In it the third zone matches with a numeric name, which gives an empty zone name;
        // the zone and the area behind these matches are not reached.
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaName":"无号"},{"areaNo":2,"areaName":"数字号"},)"
            R"({"areaNo":"2","防区":[{"zoneName":"无号"},{"zoneNo":6,"zoneName":"数字号"},{"zoneNo":"6","zoneName":6},)"
            R"({"zoneNo":"6","zoneName":"后一个"}]},{"areaNo":"2","areaName":"后一区"}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"","guardcode":""})";
        cases.push_back({"ElementsWithoutStringNumbersOrNames",
                         {alarm, reply},
                         AlarmLines(alarm, 1, 2, 6) + LookupLines(reply, "2", "6") + ForwardLines("", "", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"","guardcode":""})")},
                         {1}});
    }
    {
        // A name with a double quote and a backslash: escaped once by the alarm's JSON,
        // once more by the log line; the body carries the JSON escapes in UTF-8.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})";
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaNo":"2","areaName":"\"仓库\"","防区":[{"zoneNo":"6","zoneName":"门\\窗"}]}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":"\"仓库\"","guardcode":"门\\窗"})";
        // The name lines get the parsed names, so these two are ordinary literals holding plain
        // quotes and a single backslash. The enriched alarm, a raw literal, still holds the JSON
        // escapes.
        cases.push_back({"NamesWithQuoteAndBackslash",
                         {alarm, reply},
                         AlarmLines(alarm, 1, 2, 6) + LookupLines(reply, "2", "6") +
                             ForwardLines("\"仓库\"", "门\\窗", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"\"仓库\"","guardcode":"门\\窗"})")},
                         {1}});
    }
    {
        // Replacing the two codes prints the whole alarm anew, so members the chain does not touch
        // can change their spelling too. This row fixes how.
        const std::string alarm =
            R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6,"zero":0,"seven":7,"minus":-3,"half":3.5,)"
            R"("big":1e10,"beyond":2147483648,"lowest":-2147483648,"tiny":1e-7,"list":[1.5,-0,1e60],"flag":true,"none":null})";
        // Whole numbers are printed without a fraction, so 1e10 becomes 10000000000 and -0 becomes
        // 0. Others get six decimals, 3.5 becoming 3.500000, and very small or very large ones an
        // exponent: 1e-7 becomes 1.000000e-07 and 1e60 becomes 1.000000e+60.
        const std::string enriched =
            R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":"红外探测器","zero":0,"seven":7,"minus":-3,"half":3.500000,)"
            R"("big":10000000000,"beyond":2147483648,"lowest":-2147483648,"tiny":1.000000e-07,"list":[1.500000,0,1.000000e+60],"flag":true,"none":null})";
        // In the body the plus sign of the exponent is sent as %2B, because a form decoder reads a
        // bare plus as a blank. The logs keep the plus.
        cases.push_back(
            {"NumbersPrintedByTheRule",
             {alarm, kReply},
             AlarmLines(alarm, 1, 2, 6) + LookupLines(kReply, "2", "6") + ForwardLines("仓库", "红外探测器", enriched),
             RecordLines(enriched),
             {Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":"红外探测器","zero":0,"seven":7,"minus":-3,"half":3.500000,)"
                   u8R"("big":10000000000,"beyond":2147483648,"lowest":-2147483648,"tiny":1.000000e-07,"list":[1.500000,0,1.000000e%2B60],"flag":true,"none":null})")},
             {1}});
    }
    {
        // JSON has no infinity: numbers beyond a double print as null.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6,"over":1e400,"under":-1e400,"list":[1e999,1]})";
        // Only the number itself is replaced: the list keeps its two places, null for 1e999 and
        // the 1 behind it.
        const std::string enriched =
            R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":"红外探测器","over":null,"under":null,"list":[null,1]})";
        cases.push_back(
            {"NumbersBeyondADoublePrintAsNull",
             {alarm, kReply},
             AlarmLines(alarm, 1, 2, 6) + LookupLines(kReply, "2", "6") + ForwardLines("仓库", "红外探测器", enriched),
             RecordLines(enriched),
             {Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":"红外探测器","over":null,"under":null,"list":[null,1]})")},
             {1}});
    }
    {
        // The host escapes the 5C byte of 淺 as any byte-wise printer does, and so do
        // the data log and the forward record; the body is printed from the UTF-8
        // names, where the character holds no backslash.
        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})";
        // Each raw literal after kQian starts with one more backslash, so the JSON holds the bytes
        // 9C 5C 5C. Reading byte by byte, the parser turns 5C 5C back into one 5C. Without the
        // added byte, the 5C of the second name would escape its closing quote and the reply would
        // not parse.
        const std::string reply = R"({"message":"设备信息","基本分区":[{"areaNo":"2","areaName":")" + kQian + R"(\水",)" +
                                  R"("防区":[{"zoneNo":"6","zoneName":")" + kQian + R"(\"}]}]})";
        const std::string enriched = R"({"message":"alarm","connect":1,"partcode":")" + kQian + R"(\水","guardcode":")" +
                                     kQian + R"(\"})";
        cases.push_back({"GbkSecondByte5CIsNoBackslashInTheBody",
                         {alarm, reply},
                         AlarmLines(alarm, 1, 2, 6) + LookupLines(reply, "2", "6") +
                             ForwardLines(kQian + "水", kQian, enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"partcode":"淺水","guardcode":"淺"})")},
                         {1}});
    }
    {
        // cJSON's integer values: fractions cut toward zero, true is 1, a string is 0;
        // keys match ignoring case and the replaced member takes the key as written.
        const std::string alarm =
            R"({"message":"alarm","connect":"1","eventflag":1.9,"PartCode":3.9,"GUARDCODE":true})";
        const std::string reply =
            R"({"message":"设备信息","键盘分区":[{"dkAreaNo":"3","dkAreaName":"三区","防区或从分区":[{"dkZoneNo":"1","dkZoneName":"一号"}]}]})";
        // Traced: "connect" is a text and reads as 0, hence the request for connection 0. The flag
        // 1.9 reads as 1 and picks the keyboard table, 3.9 reads as 3 and true as 1. The flag
        // itself is not replaced, so it prints with its fraction, while the two codes come back
        // under lower-case keys.
        const std::string enriched = R"({"message":"alarm","connect":"1","eventflag":1.900000,"partcode":"三区","guardcode":"一号"})";
        cases.push_back({"CodesReadAsCJsonIntegers",
                         {alarm, reply},
                         AlarmLines(alarm, 0, 3, 1) + LookupLines(reply, "3", "1") + ForwardLines("三区", "一号", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":"1","eventflag":1.900000,"partcode":"三区","guardcode":"一号"})")},
                         {0}});
    }

    {
        // The message leaves its opening lines and nothing else: no request, nothing waiting. The
        // reply after it therefore logs the codes 0 and 0 as if no alarm had ever come.
        const std::string capitals = R"({"message":"ALARM","connect":1,"partcode":2,"guardcode":6})";
        cases.push_back({"AlarmInCapitalsIsNotRouted", {capitals, kReply}, Head(capitals) +
                         LookupLines(kReply, "0", "0") + NotForwarded() + Q(""), "", {}, {}});
    }
    {
        const std::string heartbeat = R"({"message":"heartbeat","connect":1,"time":"2024-05-06 22:10:00"})";
        cases.push_back({"OtherMessagesAreOnlyLogged", {heartbeat}, Head(heartbeat), "", {}, {}});
    }
    {
        // Both markers: an alarm only when its "message" (key in any case) is "alarm".
        const std::string alarm = R"({"MESSAGE":"alarm","eventname":"设备信息异常","connect":5,"partcode":2,"guardcode":6})";
        // The event name holds the device-information marker. The key MESSAGE stays in capitals
        // because that member is not replaced, unlike the two codes.
        const std::string enriched = R"({"MESSAGE":"alarm","eventname":"设备信息异常","connect":5,"partcode":"仓库","guardcode":"红外探测器"})";
        cases.push_back({"BothMarkersAndMessageAlarmRouteAsAlarm",
                         {alarm, ReplyFor(5)},
                         AlarmLines(alarm, 5, 2, 6) + LookupLines(ReplyFor(5), "2", "6") +
                             ForwardLines("仓库", "红外探测器", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"MESSAGE":"alarm","eventname":"设备信息异常","connect":5,"partcode":"仓库","guardcode":"红外探测器"})")},
                         {5}});
    }
    {
        // Both markers without "message" "alarm" (another message, "alarm" in another
        // member, a text that does not parse, not an object): device information.
        const std::string note = R"({"message":"设备信息","note":"alarm","connect":5,"partcode":2,"guardcode":6})";
        const std::string capitals = R"({"message":"Alarm","note":"alarm 设备信息"})";
        const std::string broken = R"({"message":"alarm","name":"设备信息" )";
        const std::string list = R"(["alarm","设备信息"])";
        std::string log;
        // No alarm came before these, so each logs the codes 0 and 0 and finds nothing waiting.
        // Only the broken text adds the parse failure line; the list is valid JSON, just not an
        // object.
        for (const std::string &text : {note, capitals, broken, list})
            log += LookupLines(text, "0", "0") + (text == broken ? Q("cJSON_Parse FALSE!") : "") + NotForwarded() + Q("");
        cases.push_back({"BothMarkersWithoutMessageAlarmAreDeviceInformation", {note, capitals, broken, list}, log, "", {}, {}});
    }
    {
        // "alarm" inside a name of a reply: the reply is applied, not taken for an alarm.
        const std::string reply =
            R"({"message":"设备信息","基本分区":[{"areaNo":"2","areaName":"alarm room","防区":[{"zoneNo":"6","zoneName":"Alarm bell"}]}]})";
        // The names are taken over with their own capitals. Had the reply been taken for an alarm,
        // there would be a second request and no body at all.
        const std::string enriched =
            R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"alarm room","guardcode":"Alarm bell","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";
        cases.push_back({"AlarmInsideANameOfAReplyIsDeviceInformation",
                         {kAlarm, reply},
                         AlarmLines(kAlarm, 1, 2, 6) + LookupLines(reply, "2", "6") +
                             ForwardLines("alarm room", "Alarm bell", enriched),
                         RecordLines(enriched),
                         {Body(u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"alarm room","guardcode":"Alarm bell","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})")},
                         {1}});
    }
    {
        const std::string alarm = R"({"message":"Alarm","note":"alarm","connect":1,"partcode":2,"guardcode":6})";
        const std::string numeric = R"({"message":1,"type":"alarm","connect":1,"partcode":2,"guardcode":6})";
        const std::string missing = R"({"type":"alarm","connect":1,"partcode":2,"guardcode":6})";
        // None of the three is forwarded, yet each was queued and asked for its table, hence three
        // requests. Each leaves the queue with its reply; if one stayed, the next reply would log
        // a further pair of codes. Only the last, which has no "message", gets the line that says
        // so.
        cases.push_back({"OnlyMessageAlarmIsForwarded",
                         {alarm, kReply, numeric, kReply, missing, kReply},
                         AlarmLines(alarm, 1, 2, 6) + LookupLines(kReply, "2", "6") + AlarmLines(numeric, 1, 2, 6) +
                             LookupLines(kReply, "2", "6") + AlarmLines(missing, 1, 2, 6) +
                             LookupLines(kReply, "2", "6") + NotForwarded(),
                         "",
                         {},
                         {1, 1, 1}});
    }
    {
        // Not JSON: kept whole, codes 0; the reply names the rest of the text from
        // where parsing failed.
        const std::string broken = R"({"message":"alarm","connect":1,"partcode":2 "guardcode":6})";
        // The comma after "partcode":2 is missing, so parsing stops at the next member and the log
        // names the text from there on. The connection cannot be read either and counts as 0,
        // although the text says 1, which is why the reply must come from connection 0.
        cases.push_back({"AlarmThatDoesNotParse",
                         {broken, ReplyFor(0)},
                         AlarmLines(broken, 0, 0, 0) + LookupLines(ReplyFor(0), "0", "0") + NotForwarded() +
                             Q(R"("guardcode":6})"),
                         "",
                         {},
                         {0}});
    }
    {
        // A reply that cannot be parsed names no connection, so it serves the alarm of connection
        // 1 like a reply without a number. The alarm goes out with empty names instead of waiting
        // for another reply.
        const std::string broken = R"({"message":"设备信息","基本分区":[)";
        const std::string enriched = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"","guardcode":"","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";
        cases.push_back(
            {"ReplyThatDoesNotParseForwardsEmptyNames",
             {kAlarm, broken},
             AlarmLines(kAlarm, 1, 2, 6) + LookupLines(broken, "2", "6") + Q("cJSON_Parse FALSE!") +
                 ForwardLines("", "", enriched),
             RecordLines(enriched),
             {Body(u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"","guardcode":"","eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})")},
             {1}});
    }

    // The 0 at the end makes the library refuse the request. The alarm is queued all the same, so
    // a reply that comes for any other reason still gives it its names.
    cases.push_back({"RefusedRequestStillKeepsTheAlarm",
                     {kAlarm, kReply},
                     AlarmLines(kAlarm, 1, 2, 6, false) + LookupLines(kReply, "2", "6") +
                         ForwardLines("仓库", "红外探测器", kEnriched),
                     RecordLines(kEnriched),
                     {Body(kEnrichedUtf8)},
                     {1},
                     0});

    // A forwarded alarm is not sent again: a later reply finds nothing waiting and
    // logs the codes of the latest alarm.
    cases.push_back({"ALaterReplyFindsNothingWaiting",
                     {kAlarm, kReply, kReply},
                     AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                         ForwardLines("仓库", "红外探测器", kEnriched) + LookupLines(kReply, "2", "6") +
                         NotForwarded() + Q(""),
                     RecordLines(kEnriched),
                     {Body(kEnrichedUtf8)},
                     {1}});
    return cases;
}

// Joins the fixture to the table, so each row runs with its own directory, server, chain and
// clock, and no alarm waiting from one row reaches the next.
class ChainTable : public ChainTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTable, DataLogRecordAndBodies)
{
    const ChainCase &c = GetParam();
    // Must be set before the first delivery, since an alarm makes its request while it is being
    // handled, and after SetUp, which resets the fake library.
    FakeClient::Instance().areaInfoResult = c.areaInfoResult;
    for (const std::string &message : c.messages)
        Deliver(message);
    EXPECT_EQ(File(kDataLog), c.dataLog);
    EXPECT_EQ(File(kRecord), c.record);
    EXPECT_EQ(server.Bodies(), c.bodies);
    EXPECT_EQ(AreaInfoRequests(), c.requests);
}

// The row's name becomes the end of the test's name, so it must be unique and made of ASCII
// letters and digits, or GoogleTest refuses it.
INSTANTIATE_TEST_SUITE_P(Messages, ChainTable, ::testing::ValuesIn(ChainCases()),
                         [](const ::testing::TestParamInfo<ChainCase> &param) { return std::string(param.param.name); });

// Receivers decode the body as a form: the decoded key must be the enriched alarm's
// JSON exactly, whatever the names hold. Python's parse_qs is the decoder.
TEST_F(ChainTest, BodyReadsBackExactlyThroughAStandardFormDecoder)
{
    struct NameCase {
        std::string gbk;  // the zone name as the host's JSON writes it
        std::string utf8; // the same JSON string in the decoded body
    };
    // These hold the characters that mean something in a form: & and = part the fields, + is a
    // blank, % starts an escape. The first name holds a complete further key= field, which must
    // stay text inside the one value. Names with escape-like text such as %2B must not be decoded
    // twice.
    const NameCase names[] = {
        {R"(x&key={\"message\":\"alarm\",\"forged\":1}&z=)", u8R"(x&key={\"message\":\"alarm\",\"forged\":1}&z=)"},
        {"x+y", u8"x+y"},
        {"a%2Bb", u8"a%2Bb"},
        {"a%5Cb 100%", u8"a%5Cb 100%"},
        {"= ? # ;", u8"= ? # ;"},
        {"  two  blanks  ", u8"  two  blanks  "},
        {R"(say \"hi\" \\ back\\slash)", u8R"(say \"hi\" \\ back\\slash)"},
        {"仓库 前门+后窗&卷帘门", u8"仓库 前门+后窗&卷帘门"},
        {kQian + R"(\水 %26)", u8"淺水 %26"},
    };
    const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})";
    std::string input;
    for (const NameCase &name : names) {
        Deliver(alarm);
        // The reply names no connection and serves the one alarm that waits, so each round adds
        // exactly one body, in the order of the names.
        Deliver(R"({"message":"设备信息","基本分区":[{"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":")" +
                name.gbk + R"("}]}]})");
    }
    const std::vector<std::string> bodies = server.Bodies();
    // The comparison below pairs bodies and names by position, so the counts are checked first.
    ASSERT_EQ(bodies.size(), std::size(names));
    for (const std::string &body : bodies)
        input += body + "\n";

    movratest::ChildProcess decoder;
    // One output line per body: the number of fields, the number of values of key, and the value.
    // An ampersand sent bare would raise the first number above 1 or, through strict_parsing, end
    // the script with an error.
    const char *script = "import sys, urllib.parse\n"
                         "for body in sys.stdin.buffer.read().decode('utf-8').splitlines():\n"
                         "    fields = urllib.parse.parse_qs(body, keep_blank_values=True, strict_parsing=True,\n"
                         "                                   encoding='utf-8', errors='strict')\n"
                         "    values = fields.get('key', [])\n"
                         "    print(len(fields), len(values), values[0] if values else '', flush=True)\n";
    // The output encoding is set because the script prints Chinese names and the test reads them
    // as UTF-8; otherwise the result would depend on the locale of the machine.
    ASSERT_TRUE(decoder.Start("/usr/bin/env", {"python3", "-c", script}, {"", {"PYTHONIOENCODING=utf-8"}, false, true}))
        << decoder.error();
    ASSERT_TRUE(decoder.WriteStdin(input));
    // The script reads its input to the end before it prints anything. With the pipe left open it
    // would wait for more, and the first ReadLine would run into its 20 s limit.
    decoder.CloseStdin();
    for (const NameCase &name : names) {
        const std::optional<std::string> line = decoder.ReadLine(std::chrono::seconds(20));
        ASSERT_TRUE(line) << decoder.Transcript();
        // The leading 1 1 means one field, holding one value. The codes are replaced by names
        // here, so the value is the enriched alarm, not the one delivered.
        EXPECT_EQ(*line, u8R"(1 1 {"message":"alarm","connect":1,"partcode":"仓库","guardcode":")" + name.utf8 + "\"}");
    }
    const auto status = decoder.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(status && status->Success()) << decoder.Transcript();
}

// A host that never answers fills the queue: the alarm pushed out is said in the data
// log and on standard error and forwarded at once without names, so none is lost.
TEST_F(ChainTest, FullQueueForwardsTheOldestAlarmWithoutNames)
{
    // Refused requests do not keep alarms out of the queue, so it fills just the same, and each
    // alarm logs the failure line.
    FakeClient::Instance().areaInfoResult = 0;
    // The zone number is the alarm's index, which makes it possible to tell from a body which
    // alarm it was.
    const auto alarmOf = [](std::size_t i) {
        return R"({"message":"alarm","connect":1,"partcode":2,"guardcode":)" + std::to_string(i) + "}";
    };
    const std::size_t capacity = movra::WaitingAlarms::kCapacity;
    for (std::size_t i = 0; i < capacity; ++i)
        Deliver(alarmOf(i));
    // Exactly kCapacity alarms fit: with the last of them nothing has been pushed out yet.
    EXPECT_TRUE(server.Bodies().empty());

    // Clears the log so that the comparison holds just the block that follows. It also relies on
    // the log being opened anew for each message: a file still held open would be written on
    // without its name.
    std::filesystem::remove(dir.file(kDataLog));
    ::testing::internal::CaptureStderr();
    Deliver(alarmOf(capacity));
    // The count is spelled out, so a change of WaitingAlarms::kCapacity needs this text changed as
    // well.
    const std::string why = "1024 alarms wait for the host's area table: the oldest is forwarded without names";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "MovraClientDemo: " + why + "\n");
    // Sent as the host sent it: the service still learns which zone alarmed.
    const std::string first = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":0})";
    // The new alarm is logged and asked for first; only then does the oldest go out, inside the
    // same block and without a time line of its own.
    EXPECT_EQ(File(kDataLog), AlarmLines(alarmOf(capacity), 1, 2, static_cast<int>(capacity), false) + Q(why) +
                                  ForwardLines("", "", first));
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{Body(first)});

    // The reply forwards the alarms that wait, oldest first, each with its own names.
    Deliver(kReply);
    const std::vector<std::string> bodies = server.Bodies();
    // Alarm 0 went out before, alarms 1 to 1024 go out now, so 1025 bodies are there and bodies[i]
    // belongs to alarm i. Area 2 lists only zones 5 and 6: alarm 6 gets a zone name, alarms 1 and
    // 1024 only the area's.
    ASSERT_EQ(bodies.size(), capacity + 1);
    EXPECT_EQ(bodies[1], Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":""})"));
    EXPECT_EQ(bodies[6], Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":"红外探测器"})"));
    EXPECT_EQ(bodies[capacity], Body(u8R"({"message":"alarm","connect":1,"partcode":"仓库","guardcode":""})"));
}

// The lines of one area-information request that the host accepted.
std::string AskLines(int connect)
{
    // The same lines stand inside AlarmLines. They are kept apart here for requests that no
    // arriving alarm makes: the repeat after a wait and the round after a restored link.
    return Q("tarq_zavik_client_get_machine_areainfo success!") + Q("报警主机连接号为：") + N(connect);
}

// kAlarm in UTF-8 with its numeric codes untouched: the body expected when an alarm goes out
// without names.
const std::string kAlarmUtf8 =
    u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"eventcode":"1130","eventname":"入侵报警","time":"2024-05-06 22:15:30"})";
// Pure ASCII, so the same text serves for the log and for the body. Zone 5 of area 2 has another
// name than zone 6, so this alarm cannot be mistaken for kAlarm in the results.
const std::string kSecondConnect = R"({"message":"alarm","connect":2,"partcode":2,"guardcode":5})";

// A reply names the host connection it answers for: the alarms of another
// connection keep waiting for their own table instead of taking a wrong location.
TEST_F(ChainTest, AReplyNamesOnlyTheAlarmsOfItsConnection)
{
    const std::string noConnect = R"({"message":"alarm","partcode":2,"guardcode":6})"; // connection 0
    Deliver(kAlarm);
    Deliver(kSecondConnect);
    Deliver(noConnect);
    EXPECT_EQ(AreaInfoRequests(), (std::vector<int>{1, 2, 0}));
    std::filesystem::remove(dir.file(kDataLog));

    // The replies come in another order than the alarms, so serving the oldest alarm regardless of
    // its connection would give wrong names or a wrong order of posts.
    Deliver(ReplyFor(2));
    Deliver(ReplyFor(3)); // nothing waits for connection 3: logged as a reply that finds nothing
    Deliver(ReplyFor(0));
    Deliver(ReplyFor(1));

    const std::string second = R"({"message":"alarm","connect":2,"partcode":"仓库","guardcode":"卷帘门"})";
    const std::string third = R"({"message":"alarm","partcode":"仓库","guardcode":"红外探测器"})";
    // The reply from connection 3 logs the codes 2 and 6. They are those of noConnect, the latest
    // alarm delivered, although the alarm served just before had zone 5.
    EXPECT_EQ(File(kDataLog), LookupLines(ReplyFor(2), "2", "5") + ForwardLines("仓库", "卷帘门", second) +
                                  LookupLines(ReplyFor(3), "2", "6") + NotForwarded() + Q("") +
                                  LookupLines(ReplyFor(0), "2", "6") + ForwardLines("仓库", "红外探测器", third) +
                                  LookupLines(ReplyFor(1), "2", "6") + ForwardLines("仓库", "红外探测器", kEnriched));
    // Posts follow the replies, connections 2, 0 and 1, not the arrival of the alarms. The alarm
    // without a connection number goes out without one; the 0 used to match it is not added.
    EXPECT_EQ(server.Bodies(),
              (std::vector<std::string>{Body(u8R"({"message":"alarm","connect":2,"partcode":"仓库","guardcode":"卷帘门"})"),
                                        Body(u8R"({"message":"alarm","partcode":"仓库","guardcode":"红外探测器"})"),
                                        Body(kEnrichedUtf8)}));
}

// The window holds back repainting its list while an alarm is in the chain's hands:
// from its arrival, through the wait for its area table, to the end of its post; and
// it repaints less often while alarms come.
TEST_F(ChainTest, AnAlarmIsInHandFromItsArrivalToTheEndOfItsPost)
{
    // Holds each answer back for 300 ms, which leaves time to look at the chain while its post is
    // under way. The chain must be given this server's URL in place of the one from SetUp.
    CaptureServer slow(200, "stored", std::chrono::milliseconds(300));
    movratest::Inside(chain).m_strUrl = slow.url();
    EXPECT_FALSE(chain.AlarmInHand());
    EXPECT_FALSE(chain.AlarmsComing());
    Deliver(kAlarm);
    EXPECT_TRUE(chain.AlarmInHand()); // waiting for its area table
    EXPECT_TRUE(chain.AlarmsComing());
    // Delivered on a thread of its own, because Deliver returns only when the post is over, and
    // the state during the post is what is checked.
    std::thread reply([this] { Deliver(ReplyFor(1)); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A captured body shows that the post has begun while its answer is still held back. The
    // deadline of 10 s keeps a post that never comes from hanging the test.
    while (slow.Bodies().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(slow.Bodies().size(), 1u);
    EXPECT_TRUE(chain.AlarmInHand()); // being posted
    reply.join();
    // After the join the post has ended, so nothing is in hand any more.
    EXPECT_FALSE(chain.AlarmInHand());

    // A message that is no alarm never counts as one in hand.
    Deliver(R"({"message":"status","connect":1})");
    EXPECT_FALSE(chain.AlarmInHand());
}

// A host that does not answer: asked once more after 10 s, then after 30 s the alarm
// is forwarded as the host sent it, each in a data-log block of its own.
TEST_F(ChainTest, UnansweredRequestIsRepeatedOnceThenTheAlarmGoesWithoutNames)
{
    using namespace std::chrono_literals;
    // The alarm's arrival is stamped somewhere between these two readings. Times that must not be
    // reached are therefore counted from before, times that must have passed from after.
    const auto before = std::chrono::steady_clock::now();
    Deliver(kAlarm);
    const auto after = std::chrono::steady_clock::now();
    std::filesystem::remove(dir.file(kDataLog));

    // The time is passed in, so the test need not wait. Nothing is due after 9 s; the result says
    // when to look again, 10 s after the arrival.
    const std::optional<movra::SteadyTime> repeatDue = movratest::Inside(chain).CheckWaitingAlarms(before + 9s);
    ASSERT_TRUE(repeatDue.has_value());
    EXPECT_TRUE(*repeatDue >= before + 10s && *repeatDue <= after + 10s);
    EXPECT_EQ(File(kDataLog), "");

    // Counted from after, 10 s have passed for certain. The next due time is 30 s from the
    // arrival, not from the repeat.
    const std::optional<movra::SteadyTime> giveUpDue = movratest::Inside(chain).CheckWaitingAlarms(after + 10s);
    const std::string repeat = Q(kTimeLine) + AskLines(1);
    EXPECT_EQ(File(kDataLog), repeat);
    ASSERT_TRUE(giveUpDue.has_value());
    EXPECT_TRUE(*giveUpDue >= before + 30s && *giveUpDue <= after + 30s);

    // Still short of 30 s as long as the delivery above took under a second. A repeat every 10 s
    // would have asked again by now, so the unchanged log shows there is just one.
    movratest::Inside(chain).CheckWaitingAlarms(after + 29s); // asked once more only
    EXPECT_EQ(File(kDataLog), repeat);

    // The alarm leaves the queue here and nothing else waits, so there is no next time to wake up
    // for.
    EXPECT_EQ(movratest::Inside(chain).CheckWaitingAlarms(after + 30s), std::nullopt);
    EXPECT_EQ(File(kDataLog), repeat + Q(kTimeLine) +
                                  Q("no area table from the host in 30 s: forwarded without names") +
                                  ForwardLines("", "", kAlarm));
    EXPECT_EQ(File(kRecord), RecordLines(kAlarm));
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{Body(kAlarmUtf8)});
    // One request from the arrival and one repeat; giving up asks for nothing.
    EXPECT_EQ(AreaInfoRequests(), (std::vector<int>{1, 1}));

    // It is not sent again when the reply comes late.
    Deliver(kReply);
    EXPECT_EQ(server.Bodies().size(), 1u);
}

// Requests made before the link dropped may be lost with it: the link-restored
// message's block asks again, once for each connection alarms wait for, oldest first.
TEST_F(ChainTest, RestoredLinkAsksAgainForEachConnectionAlarmsWaitFor)
{
    const std::string restored = R"({"message":"linkstate","state":"restored"})";
    Deliver(kAlarm);
    Deliver(kSecondConnect);
    Deliver(kAlarm);
    std::filesystem::remove(dir.file(kDataLog));

    Deliver(restored);
    // Three alarms wait but for two connections, so two requests are made, 1 before 2 because its
    // oldest alarm came first.
    EXPECT_EQ(File(kDataLog), Head(restored) + AskLines(1) + AskLines(2));
    // The first three are from the arrivals, where each alarm asks for itself even if its
    // connection was asked before. The last two are from the restored link.
    EXPECT_EQ(AreaInfoRequests(), (std::vector<int>{1, 2, 1, 1, 2}));

    FakeClient::Instance().areaInfoResult = 0;
    // Serves both alarms of connection 1 at once, which leaves connection 2 as the only one to ask
    // for. The one failure line below is its refused request.
    Deliver(ReplyFor(1));
    std::filesystem::remove(dir.file(kDataLog));
    Deliver(restored);
    EXPECT_EQ(File(kDataLog), Head(restored) + Q("tarq_zavik_client_get_machine_areainfo failure!"));

    Deliver(ReplyFor(2));
    std::filesystem::remove(dir.file(kDataLog));
    Deliver(restored); // nothing waits: nothing to ask
    EXPECT_EQ(File(kDataLog), Head(restored));
    // Two alarms went out with the reply of connection 1 and one with that of connection 2; the
    // restored link itself posts nothing.
    EXPECT_EQ(server.Bodies().size(), 3u);
}

// At stop, alarms still waiting for their table are forwarded without names, oldest
// first; a post that cannot end before the deadline is not started, and the alarm
// is said as not forwarded.
TEST_F(ChainTest, StopForwardsWaitingAlarmsWithoutNamesWhileThereIsTime)
{
    using namespace std::chrono_literals;
    Deliver(kAlarm);
    Deliver(kSecondConnect);
    std::filesystem::remove(dir.file(kDataLog));

    // BeginStop sets the deadline and comes first, since ForwardWaitingAtStop measures each post
    // against it. 60 s is ample here, so both alarms are posted.
    movratest::Inside(chain).BeginStop(60s);
    movratest::Inside(chain).ForwardWaitingAtStop();
    // Each alarm gets its own time line and reason, as no message's block is open at this point.
    const std::string stopping = Q(kTimeLine) + Q("stopping: forwarded without names");
    EXPECT_EQ(File(kDataLog),
              stopping + ForwardLines("", "", kAlarm) + stopping + ForwardLines("", "", kSecondConnect));
    EXPECT_EQ(server.Bodies(), (std::vector<std::string>{Body(kAlarmUtf8), Body(kSecondConnect)}));
}

TEST_F(ChainTest, AtStopAnAlarmWithoutTimeToPostIsSaidAsNotForwarded)
{
    using namespace std::chrono_literals;
    Deliver(kAlarm);
    Deliver(kSecondConnect);
    // With no time given the deadline has passed at once, so each later post falls to the check,
    // whether it comes from a reply or from the stop itself.
    movratest::Inside(chain).BeginStop(0ms);
    ::testing::internal::CaptureStderr();
    // A reply is still handled while stopping: kAlarm finds its names and is logged with them, but
    // its post is not started. kSecondConnect has had no reply and is left to
    // ForwardWaitingAtStop.
    Deliver(kReply);
    movratest::Inside(chain).ForwardWaitingAtStop();
    const std::string err = ::testing::internal::GetCapturedStderr();

    // Stands where a post would have been, before the usual end mark, so a block reads the same up
    // to that point whether or not the alarm was sent.
    const std::string notForwarded = Q("stopping: no time left to post: not forwarded") + Q("报送报警数据end!");
    const std::string named = Q("该数据为报警数据，报送!") + Q("仓库") + Q("红外探测器") + Q(kEnriched);
    const std::string unnamed = Q("该数据为报警数据，报送!") + Q("") + Q("") + Q(kSecondConnect);
    const std::string log = File(kDataLog);
    EXPECT_NE(log.find(named + notForwarded), std::string::npos) << log;
    EXPECT_NE(log.find(Q("stopping: forwarded without names") + unnamed + notForwarded), std::string::npos) << log;
    EXPECT_TRUE(server.Bodies().empty());
    // Standard error gets the alarm's whole text in UTF-8, while the data log keeps GBK. The text
    // is the enriched one where names were found.
    EXPECT_NE(err.find(": stopping: no time left to post: not forwarded: " + kEnrichedUtf8 + "\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find(": stopping: no time left to post: not forwarded: " + kSecondConnect + "\n"), std::string::npos)
        << err;
}

TEST(WaitingAlarms, RepeatsOncePerConnectionAndGivesUpOldestFirst)
{
    using namespace std::chrono_literals;
    using movra::WaitingAlarm;
    // An arbitrary start: WaitingAlarms is handed its times by the caller, and only the distances
    // between them count here.
    const movra::SteadyTime t0{};
    movra::WaitingAlarms waiting;
    const auto alarm = [](const char *text, int connect, movra::SteadyTime since) {
        WaitingAlarm a;
        a.text = text;
        a.connect = connect;
        a.since = since;
        return a;
    };
    // Two alarms of connection 1 at 0 s and 4 s, one of connection 2 at 12 s. Repeats are counted
    // for a connection from its latest request, giving up for each alarm from its own arrival.
    waiting.Add(alarm("a", 1, t0));
    waiting.Add(alarm("c", 1, t0 + 4s));
    waiting.Add(alarm("b", 2, t0 + 12s));
    EXPECT_EQ(waiting.Connects(), (std::vector<std::int32_t>{1, 2}));
    // Connection 1 was last asked at 4 s (alarm c): its repeat is due at 14 s.
    EXPECT_EQ(waiting.NextDue(), t0 + 14s);
    // A request made for another reason moves the repeat: 6 s and 10 s make 16 s in place of 14 s.
    waiting.Asked(1, t0 + 6s); // e.g. the link came back
    EXPECT_EQ(waiting.NextDue(), t0 + 16s);

    // At 16 s connection 1 is exactly due, so the limit itself counts as reached. Giving up is
    // still far off, the earliest being alarm a at 30 s.
    movra::WaitingAlarmsDue due = waiting.TakeDue(t0 + 16s);
    EXPECT_EQ(due.askAgain, std::vector<std::int32_t>{1});
    EXPECT_TRUE(due.giveUp.empty());
    EXPECT_EQ(waiting.NextDue(), t0 + 22s); // b's repeat

    due = waiting.TakeDue(t0 + 22s);
    EXPECT_EQ(due.askAgain, std::vector<std::int32_t>{2});
    // By 29 s a second repeat for connection 1 would have been due at 26 s, so an empty list shows
    // there is none.
    EXPECT_TRUE(waiting.TakeDue(t0 + 29s).askAgain.empty()); // each was asked once more only

    // Alarm a was due at 30 s and c at 4 + 30 = 34 s, so one call takes both, in the order they
    // came. Alarm b stays until 12 + 30 = 42 s.
    due = waiting.TakeDue(t0 + 34s);
    ASSERT_EQ(due.giveUp.size(), 2u);
    EXPECT_EQ(due.giveUp[0].text, "a");
    EXPECT_EQ(due.giveUp[1].text, "c");
    EXPECT_EQ(waiting.NextDue(), t0 + 42s);
    // Taking the alarms of a connection also removes their due times, so an emptied queue has
    // none.
    EXPECT_EQ(waiting.TakeConnect(2).size(), 1u);
    EXPECT_EQ(waiting.NextDue(), std::nullopt);
}

TEST_F(ChainTest, EntryLinesReachTheStartLogOnlyWhileItIsOpen)
{
    movratest::Inside(chain).m_startLog.Open("start_", ".log", MarchFifth());
    Deliver(kAlarm);
    Deliver(R"({"message":"heartbeat"})");
    movratest::Inside(chain).m_startLog.Close();
    Deliver(kAlarm);
    Deliver(kReply);

    // The alarm writes two entry lines, the heartbeat one. The alarm and the reply that come after
    // Close add nothing, though they are handled as usual.
    EXPECT_EQ(File("start_20160305.log"), Q("enter DealJSONData!") + Q("enter PostData!") + Q("enter DealJSONData!"));
}

TEST_F(ChainTest, EachMessageLogsToTheDayItBegan)
{
    const std::time_t lastSecond = movratest::LocalTime(2016, 3, 5, 23, 59, 59);
    const std::time_t firstSecond = movratest::LocalTime(2016, 3, 6, 0, 0, 0);
    const std::time_t later = movratest::LocalTime(2016, 3, 6, 0, 0, 2);

    SetTimes({lastSecond});
    Deliver(kAlarm);
    // The reply begins before midnight; its forward and post come after it.
    SetTimes({lastSecond, firstSecond, later});
    Deliver(kReply);
    SetTimes({later});
    Deliver(R"({"message":"heartbeat"})");

    const std::string before = "现在时间是2016年03月05日 23:59:59";
    const std::string after = "现在时间是2016年03月06日 00:00:02";
    // The forward lines were written after midnight but belong to the reply's block, and so stay
    // in the file of the day the reply began.
    EXPECT_EQ(File("data_20160305.log"),
              WithTimeLine(AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                               ForwardLines("仓库", "红外探测器", kEnriched),
                           before));
    EXPECT_EQ(File("demo_20160305.json"), "");
    EXPECT_EQ(File("demo_20160306.json"), Q("现在时间是2016年03月06日 00:00:00") + Q(kEnriched));
    EXPECT_TRUE(std::filesystem::exists(dir.file("respone_20160306.txt")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("respone_20160305.txt")));
    EXPECT_EQ(File("data_20160306.log"), WithTimeLine(Head(R"({"message":"heartbeat"})"), after));
}

TEST_F(ChainTest, MessageIsHandledWhenItsDataLogCannotBeOpened)
{
    // A directory under the log's name makes opening the file for writing fail, also for root,
    // whom missing permissions would not stop.
    std::filesystem::create_directory(dir.file(kDataLog));
    ::testing::internal::CaptureStdout();
    Deliver(kAlarm);
    Deliver(kReply);
    const std::string out = ::testing::internal::GetCapturedStdout();

    const std::string line = "error：can not find or create the file which named \"" + kDataLog + "\".\n";
    // The complaint comes once for each message, two here, not once for each line that could not
    // be written.
    EXPECT_EQ(out, line + line);
    EXPECT_EQ(File(kRecord), RecordLines(kEnriched));
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{Body(kEnrichedUtf8)});

    // With the obstacle gone the next message opens its log again; the earlier failure is not
    // remembered. The lines of the first pair are lost, so the log holds the second pair alone.
    std::filesystem::remove(dir.file(kDataLog));
    Deliver(kAlarm);
    Deliver(kReply);
    EXPECT_EQ(File(kDataLog), AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                                  ForwardLines("仓库", "红外探测器", kEnriched));
}

TEST_F(ChainTest, AlarmIsPostedWhenTheForwardRecordCannotBeOpened)
{
    // The same means as in the test before, now for the record. It is opened while the reply is
    // handled, so only that delivery complains, and neither the data log nor the post suffers.
    std::filesystem::create_directory(dir.file(kRecord));
    Deliver(kAlarm);
    ::testing::internal::CaptureStdout();
    Deliver(kReply);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "error：can not find or create the file which named \" demo.json\".\n");
    EXPECT_EQ(File(kDataLog), AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                                  ForwardLines("仓库", "红外探测器", kEnriched));
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{Body(kEnrichedUtf8)});
}

// Messages delivered on several threads at once are handled one at a time: the
// data log is a sequence of whole messages.
TEST_F(ChainTest, MessagesFromSeveralThreadsAreHandledOneAtATime)
{
    // 200 alarms wait at the end, well below the 1024 the queue holds. More than that would push
    // alarms out, and their forward lines would not match the blocks expected below.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    // The connection and the codes make each alarm's block unique: thread 2 with i = 7 gives zone
    // 2007. A block can thus belong to one thread and one place in its order.
    auto alarmOf = [](int thread, int i) {
        return R"({"message":"alarm","connect":)" + std::to_string(thread) + R"(,"partcode":)" + std::to_string(i) +
               R"(,"guardcode":)" + std::to_string(thread * 1000 + i) + "}";
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                Deliver(alarmOf(t, i));
        });
    for (std::thread &thread : threads)
        thread.join();

    std::string log = File(kDataLog);
    int blocks = 0;
    std::vector<int> next(kThreads, 0); // each thread's messages come in its own order
    // Eats the log from the front: the text there must be the next block of one of the threads.
    // Each pass takes off a whole block or ends the test, so the loop cannot run on.
    while (!log.empty()) {
        bool matched = false;
        for (int t = 0; t < kThreads && !matched; ++t) {
            if (next[t] == kPerThread)
                continue;
            const std::string block = AlarmLines(alarmOf(t, next[t]), t, next[t], t * 1000 + next[t]);
            if (log.compare(0, block.size(), block) == 0) {
                log.erase(0, block.size());
                ++next[t];
                ++blocks;
                matched = true;
            }
        }
        // Reached without a match if lines of two messages are mixed or if a thread's messages are
        // out of order.
        ASSERT_TRUE(matched) << "broken block at: " << log.substr(0, 300);
    }
    // An empty log alone would not show that messages are missing, so the blocks are counted: 4 ×
    // 50 = 200.
    EXPECT_EQ(blocks, kThreads * kPerThread);
}

// A library that answers inside the request, on the same thread: the reply waits
// for the alarm's handling to end, so it finds the alarm's codes, and nothing hangs.
TEST_F(ChainTest, ReplyDeliveredInsideTheRequestIsHandledAfterTheAlarm)
{
    // The fake library calls this from within the area-information request, while the alarm is
    // still being handled. Handled on the spot, the reply would write its lines into the middle of
    // the alarm's block.
    FakeClient::Instance().onAreaInfo = [this](int) { Deliver(kReply); };
    Deliver(kAlarm);
    // The handler holds a pointer to this fixture and is no longer wanted once the alarm is
    // through.
    FakeClient::Instance().onAreaInfo = nullptr;

    // Deliver returned only after the reply put off during it was handled too, so both blocks are
    // complete here, one behind the other.
    EXPECT_EQ(File(kDataLog), AlarmLines(kAlarm, 1, 2, 6) + LookupLines(kReply, "2", "6") +
                                  ForwardLines("仓库", "红外探测器", kEnriched));
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{Body(kEnrichedUtf8)});
}

} // namespace
