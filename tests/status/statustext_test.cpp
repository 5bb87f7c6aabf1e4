// The status facts as the operator reads them, and the event lines the board hands
// to its listeners.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "status/statusboard.h"
#include "status/reasonwords.h"
#include "status/statustext.h"
#include "support/logexpect.h"

using movra::StatusFacts;

namespace {

// Compares the Chinese status texts, character by character, with what given facts should produce,
// and checks how StatusBoard turns the program's reports into those facts and into events. The
// text tests start from the facts built here, change single fields and pass them to the line,
// notes, summary and window functions. The board tests call the board as the program would, then
// look at its Snapshot() and at what a Recorder was told. Facts left unset here, such as the last
// post and the retries, have to produce the text for nothing yet.
StatusFacts Facts(StatusFacts::Link link, unsigned long long received, unsigned long long forwarded,
                  unsigned long long failed)
{
    StatusFacts facts;
    facts.link = link;
    facts.host = "10.0.0.5:8000";
    facts.messagesReceived = received;
    facts.alarmsForwarded = forwarded;
    facts.alarmsFailed = failed;
    return facts;
}

TEST(StatusText, EachStateAndCount)
{
    // Source of the 14:02:41 in the forwarded and failed rows.
    const std::time_t at = movratest::LocalTime(2017, 3, 5, 14, 2, 41);
    StatusFacts delivered = Facts(StatusFacts::Link::Connected, 12, 3, 0);
    // The second flag decides the wording: true gives 成功 with the HTTP status, false gives 失败 with
    // the reason text, and the status 0 is then left out.
    delivered.lastPost = {true, true, 200, "", at};
    StatusFacts refused = Facts(StatusFacts::Link::Connected, 13, 3, 1);
    refused.lastPost = {true, false, 0, "Couldn't connect to server", at};
    StatusFacts noHost = Facts(StatusFacts::Link::NotConnected, 0, 0, 0);
    // Without a host the state stands alone, with no blank left behind before the separator.
    noHost.host.clear();
    StatusFacts unsteadyDown = Facts(StatusFacts::Link::LostReconnecting, 9, 0, 0);
    unsteadyDown.linkUnsteady = true;
    StatusFacts unsteadyUp = Facts(StatusFacts::Link::Connected, 10, 0, 0);
    unsteadyUp.linkUnsteady = true;

    const struct {
        const char *name;
        StatusFacts facts;
        std::string line;
    } cases[] = {
        {"connecting", Facts(StatusFacts::Link::Connecting, 0, 0, 0),
         u8"主机：正在连接 10.0.0.5:8000  |  收到消息 0 条  |  报警已转发 0 条，失败 0 条  |  最近报送：无"},
        {"not connected", noHost, u8"主机：未连接  |  收到消息 0 条  |  报警已转发 0 条，失败 0 条  |  最近报送：无"},
        {"lost", Facts(StatusFacts::Link::LostReconnecting, 7, 0, 0),
         u8"主机：连接断开，正在重连 10.0.0.5:8000  |  收到消息 7 条  |  报警已转发 0 条，失败 0 条  |  最近报送：无"},
        {"unsteady, down now", unsteadyDown,
         u8"主机：连接断开，正在重连 10.0.0.5:8000（不稳定，连上即断）  |  收到消息 9 条  |  报警已转发 0 条，失败 0 条  |  "
         u8"最近报送：无"},
        {"unsteady, up now", unsteadyUp,
         u8"主机：已连接 10.0.0.5:8000（不稳定，连上即断）  |  收到消息 10 条  |  报警已转发 0 条，失败 0 条  |  "
         u8"最近报送：无"},
        {"forwarded", delivered,
         u8"主机：已连接 10.0.0.5:8000  |  收到消息 12 条  |  报警已转发 3 条，失败 0 条  |  最近报送：14:02:41 成功 HTTP 200"},
        {"failed", refused,
         u8"主机：已连接 10.0.0.5:8000  |  收到消息 13 条  |  报警已转发 3 条，失败 1 条  |  最近报送：14:02:41 失败 "
         u8"Couldn't connect to server"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(movra::StatusLineText(c.facts), c.line);
        EXPECT_EQ(movra::StatusNotesText(c.facts), "");
        // None of these facts gives a note, so the summary must equal the line, with no separator
        // hanging at its end.
        EXPECT_EQ(movra::StatusSummaryText(c.facts), c.line);
    }
}

TEST(StatusText, NotesForTheXmlFormatAndConfigurationProblems)
{
    StatusFacts facts = Facts(StatusFacts::Link::Connected, 0, 0, 0);
    facts.xmlFormat = true;
    // Each problem becomes a note of its own with the prefix 配置问题, in the order of the list and
    // after the note about the XML format.
    facts.configProblems = {u8"缺少 “url”", u8"“port” 的值 \"0\" 超出范围"};
    const std::string notes = u8"已选 XML格式：报警不会转发（转发只读 JSON 格式），要转发请选 json格式  |  "
                              u8"配置问题：缺少 “url”  |  配置问题：“port” 的值 \"0\" 超出范围";
    EXPECT_EQ(movra::StatusNotesText(facts), notes);
    EXPECT_EQ(movra::StatusSummaryText(facts), movra::StatusLineText(facts) + "  |  " + notes);
}

// A day file that cannot be written is a note until it can be written again.
TEST(StatusText, DayFilesThatCannotBeWritten)
{
    movra::StatusBoard board;
    // The first argument identifies the kind of file and the second is the text shown. The respone
    // problem is reported first but the data one is shown first, so the notes do not follow the
    // order of reporting.
    board.WriteProblem("respone_*.txt", "respone_20170305.txt: Permission denied");
    board.WriteProblem("data_*.log", "data_20170305.log: No space left on device");
    EXPECT_EQ(movra::StatusNotesText(board.Snapshot()),
              u8"无法写入 data_20170305.log: No space left on device，恢复写入前的内容会丢失  |  "
              u8"无法写入 respone_20170305.txt: Permission denied，恢复写入前的内容会丢失");
    // An empty text clears the problem of this kind of file and leaves the other one standing.
    board.WriteProblem("data_*.log", "");
    EXPECT_EQ(movra::StatusNotesText(board.Snapshot()),
              u8"无法写入 respone_20170305.txt: Permission denied，恢复写入前的内容会丢失");
    board.WriteProblem("respone_*.txt", "");
    EXPECT_EQ(movra::StatusNotesText(board.Snapshot()), "");
}

// With retries on, the line ends with the outbox; a failed post it could not keep is a note.
TEST(StatusText, RetriesOfFailedPosts)
{
    StatusFacts facts = Facts(StatusFacts::Link::Connected, 5, 2, 1);
    const std::string head = u8"主机：已连接 10.0.0.5:8000  |  收到消息 5 条  |  报警已转发 2 条，失败 1 条  |  最近报送：无";
    // Switched on with nothing waiting, the line still gets its 待重发 part with a count of 0. The
    // facts of the earlier tests leave retries unset and have no such part.
    facts.retries = {true, 0, 0, 0, "", ""};
    EXPECT_EQ(movra::StatusLineText(facts), head + u8"  |  待重发报警 0 条");
    // The reason of the last retry is added to the line once there is one, here behind the count
    // of 3.
    facts.retries = {true, 3, 0, 0, "Couldn't connect to server", ""};
    EXPECT_EQ(movra::StatusLineText(facts), head + u8"  |  待重发报警 3 条，最近重发：Couldn't connect to server");
    EXPECT_EQ(movra::StatusNotesText(facts), "");
    // The last field, what kept a failed post from being stored, goes to the notes and leaves the
    // line unchanged.
    facts.retries = {true, 3, 0, 0, "HTTP 503", "outbox: No space left on device"};
    EXPECT_EQ(movra::StatusLineText(facts), head + u8"  |  待重发报警 3 条，最近重发：HTTP 503");
    EXPECT_EQ(movra::StatusNotesText(facts), u8"失败的报警无法保存待重发：outbox: No space left on device");

    movra::StatusBoard board;
    // The board must pass the whole set of values on, so a snapshot shows what was last reported.
    board.RetriesChanged({true, 4, 0, 0, "HTTP 500", ""});
    EXPECT_TRUE(board.Snapshot().retries.on);
    EXPECT_EQ(board.Snapshot().retries.waiting, 4u);
    EXPECT_EQ(board.Snapshot().retries.lastRetry, "HTTP 500");
}

// The window says how long a lost link and the oldest waiting alarm have lasted and
// the common failure reasons in Chinese; systemd's status line stays as it was.
TEST(StatusText, WindowShowsTroubleWithItsDuration)
{
    // The window text is given this time as an argument, so the durations come out the same
    // whenever the test runs. The last posts lie 3 s earlier and read 14:02:38.
    const std::time_t now = movratest::LocalTime(2017, 3, 5, 14, 2, 41);
    const std::time_t at = now - 3;
    StatusFacts lost = Facts(StatusFacts::Link::LostReconnecting, 7, 0, 0);
    // 133 s is 2 × 60 + 13, shown as 2 分 13 秒.
    lost.linkSince = now - 133;
    StatusFacts lostUnsteady = lost;
    lostUnsteady.linkUnsteady = true;
    // Just as old as the lost link, but a working link gets no duration: its window line has to
    // equal the plain line.
    StatusFacts connected = Facts(StatusFacts::Link::Connected, 7, 0, 0);
    connected.linkSince = now - 133;
    // Counts as trouble although no duration is shown, which is why the table keeps trouble and
    // elapses apart.
    StatusFacts notConnected = Facts(StatusFacts::Link::NotConnected, 0, 0, 0);
    notConnected.linkSince = now - 5;
    StatusFacts waiting = Facts(StatusFacts::Link::Connected, 5, 0, 0);
    waiting.lastPost = {true, false, 0, "Couldn't connect to server", at};
    // The fourth value is the time since which the oldest alarm has been waiting. 3725 s is 3600 +
    // 2 × 60 + 5, shown as 1 小时 2 分 5 秒.
    waiting.retries = {true, 3, 0, now - 3725, "Timeout was reached", ""};
    StatusFacts noneWaits = Facts(StatusFacts::Link::Connected, 5, 3, 0);
    noneWaits.lastPost = {true, true, 200, "", at};
    noneWaits.retries = {true, 0, 3, 0, "HTTP 200", ""};

    const std::string head = u8"主机：已连接 10.0.0.5:8000  |  收到消息 5 条  |  ";
    const struct {
        const char *name;
        StatusFacts facts;
        std::string windowLine;
        bool trouble;
        bool elapses;
    } cases[] = {
        {"lost", lost,
         u8"主机：连接断开，正在重连 10.0.0.5:8000，已断开 2 分 13 秒  |  收到消息 7 条  |  报警已转发 0 条，失败 0 条  |  "
         u8"最近报送：无",
         true, true},
        {"lost, unsteady", lostUnsteady,
         u8"主机：连接断开，正在重连 10.0.0.5:8000（不稳定，连上即断），已断开 2 分 13 秒  |  收到消息 7 条  |  "
         u8"报警已转发 0 条，失败 0 条  |  最近报送：无",
         true, true},
        {"connected", connected, movra::StatusLineText(connected), false, false},
        {"could not connect", notConnected, movra::StatusLineText(notConnected), true, false},
        {"alarms wait", waiting,
         head + u8"报警已转发 0 条，失败 0 条  |  最近报送：14:02:38 失败 无法连接到服务  |  "
                u8"待重发报警 3 条（最早一条已等 1 小时 2 分 5 秒），最近重发：等待服务超时",
         true, true},
        {"none waits", noneWaits,
         head + u8"报警已转发 3 条，失败 0 条  |  最近报送：14:02:38 成功 HTTP 200  |  待重发报警 0 条，最近重发：HTTP 200",
         false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(movra::WindowLineText(c.facts, now), c.windowLine);
        EXPECT_EQ(movra::LineShowsTrouble(c.facts), c.trouble);
        // True for exactly those rows whose text contains a running duration, so a caller can tell
        // whether the line has to be renewed as time passes.
        EXPECT_EQ(movra::LineShowsElapsedTime(c.facts), c.elapses);
        // The plain line must never carry a duration, whatever the facts, as its text would
        // otherwise differ with the time of asking.
        const std::string plain = movra::StatusLineText(c.facts);
        EXPECT_EQ(plain.find(u8"已断开"), std::string::npos) << plain;
        EXPECT_EQ(plain.find(u8"已等"), std::string::npos) << plain;
    }
    // The same facts as in the row where alarms wait: the reasons stay in libcurl's words and the
    // waiting time is left out.
    EXPECT_EQ(movra::StatusLineText(waiting),
              head + u8"报警已转发 0 条，失败 0 条  |  最近报送：14:02:38 失败 Couldn't connect to server  |  "
                     u8"待重发报警 3 条，最近重发：Timeout was reached");
}

TEST(StatusText, ElapsedTimes)
{
    // Smaller units are kept even at zero, so 3600 gives 1 小时 0 分 0 秒. Hours do not turn into
    // days: 90061 is 25 × 3600 + 61, that is 25 小时 1 分 1 秒.
    const struct {
        long long seconds;
        const char *text;
    } cases[] = {
        {0, u8"0 秒"},          {59, u8"59 秒"},        {60, u8"1 分 0 秒"},
        {133, u8"2 分 13 秒"},  {3600, u8"1 小时 0 分 0 秒"}, {90061, u8"25 小时 1 分 1 秒"},
        {-5, u8"0 秒"}, // the clock was set back
    };
    for (const auto &c : cases)
        EXPECT_EQ(movra::ElapsedText(c.seconds), c.text) << c.seconds;
}

// The texts come from the real libcurl and C library, so a reason they word otherwise
// shows up here rather than in English in the window.
TEST(StatusText, CommonFailureReasonsInChinese)
{
    // Taken from the C library at run time and used to build several reasons below, so the test
    // does not depend on the exact English wording.
    const std::string isADirectory = std::strerror(EISDIR);
    const struct {
        std::string reason;
        std::string shown;
    } cases[] = {
        {curl_easy_strerror(CURLE_COULDNT_CONNECT), u8"无法连接到服务"},
        {curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), u8"等待服务超时"},
        {curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), u8"找不到服务的主机名"},
        {std::strerror(ENOSPC), u8"磁盘已满"},
        {std::strerror(EACCES), u8"没有权限"},
        {isADirectory, u8"是一个目录"},
        // After a file's name, the name stays.
        {"data_20170305.log: " + isADirectory, u8"data_20170305.log: 是一个目录"},
        {"outbox: " + std::string(std::strerror(ENOSPC)), u8"outbox: 磁盘已满"},
        // Anything else is shown as it is.
        {"HTTP 503", "HTTP 503"},
        {curl_easy_strerror(CURLE_SSL_CONNECT_ERROR), curl_easy_strerror(CURLE_SSL_CONNECT_ERROR)},
        {isADirectory + " or not", isADirectory + " or not"},
        {"", ""},
    };
    // A known reason is replaced if it is the whole text or all that follows a name and a colon.
    // "or not" behind a known reason keeps the text as it was, so matching the beginning is not
    // enough.
    for (const auto &c : cases)
        EXPECT_EQ(movra::ReasonInChinese(c.reason), c.shown) << c.reason;

    // The window's notes use them; the plain notes keep the original.
    movra::StatusBoard board;
    // One stored problem is rendered twice below. The board keeps the original reason, and the
    // translation happens when the window's text is made.
    board.WriteProblem("data_*.log", "data_20170305.log: " + isADirectory);
    EXPECT_EQ(movra::WindowNotesText(board.Snapshot()), u8"无法写入 data_20170305.log: 是一个目录，恢复写入前的内容会丢失");
    EXPECT_EQ(movra::StatusNotesText(board.Snapshot()),
              u8"无法写入 data_20170305.log: " + isADirectory + u8"，恢复写入前的内容会丢失");
}

// Listener that counts the change notices and keeps the text of each event in the order of
// arrival, so that tests can compare the complete list and notice surplus events as well.
class Recorder : public movra::StatusListener {
public:
    void OnStatusChanged() override { ++changes; }
    void OnStatusEvent(const movra::JournalEntry &event) override { events.push_back(event.text); }
    int changes = 0;
    std::vector<std::string> events;
};

// Certificate trouble is a note while it lasts, said when it starts, changes and ends,
// not again for each post that repeats it.
TEST(StatusBoard, CertificateTroubleIsANoteUntilAPostGetsThrough)
{
    movra::StatusBoard board;
    // Declared after the board and therefore destroyed before it, which is why it is removed again
    // before the test ends.
    Recorder recorder;
    board.AddListener(&recorder);
    board.CertificateProblem(""); // a post got through with nothing wrong before: nothing to say
    board.CertificateProblem(u8"甲");
    board.CertificateProblem(u8"甲");
    // A retry problem is added while the certificate trouble lasts. It becomes a second note
    // behind it but no event: the list at the end has nothing about the outbox.
    board.RetriesChanged({true, 1, 0, 0, "", "outbox: No space left on device"});
    EXPECT_EQ(movra::StatusNotesText(board.Snapshot()),
              u8"证书问题：甲  |  失败的报警无法保存待重发：outbox: No space left on device");
    board.CertificateProblem(u8"乙");
    board.CertificateProblem("");
    board.CertificateProblem("");
    board.RemoveListener(&recorder);

    // Six calls give three events: the first 甲, the change to 乙, and the first empty text after
    // it. The repeated 甲 and the empty texts with no trouble before them are silent.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{u8"证书问题：甲", u8"证书问题：乙",
                                                         u8"证书问题已解决：报警又能送达服务"}));
    EXPECT_EQ(board.Snapshot().certificateProblem, "");
}

TEST(StatusBoard, LinkEventsAndMessagesWithoutEvents)
{
    movra::StatusBoard board;
    Recorder recorder;
    board.AddListener(&recorder);
    // Changes the facts without an event; the first event is the one for the connection made,
    // which names the host given here.
    board.Connecting("10.0.0.5:8000");
    board.Connected();
    // Messages are counted as changes but cause no events, so a busy host does not fill the list.
    for (int i = 0; i < 100; ++i)
        board.CountMessage();
    board.LinkLost();
    board.LinkRestored();
    board.ConfigProblems({u8"甲", u8"乙"});
    board.RemoveListener(&recorder);
    board.CountMessage(); // a removed listener hears nothing more

    EXPECT_EQ(recorder.events, (std::vector<std::string>{u8"已连接报警主机 10.0.0.5:8000",
                                                         u8"与报警主机 10.0.0.5:8000 的连接断开，正在重连",
                                                         u8"与报警主机 10.0.0.5:8000 的连接已恢复", u8"配置问题：甲",
                                                         u8"配置问题：乙"}));
    // The sum is Connecting and Connected, 100 messages, lost and restored, and one for both
    // configuration problems together. It is a lower bound, as being told more often does no harm.
    EXPECT_GE(recorder.changes, 2 + 100 + 2 + 1); // every change is told
    const StatusFacts facts = board.Snapshot();
    // One more than the listener heard of: the message after its removal still counts in the
    // facts.
    EXPECT_EQ(facts.messagesReceived, 101u);
    EXPECT_EQ(facts.link, StatusFacts::Link::Connected);
    EXPECT_EQ(facts.configProblems, (std::vector<std::string>{u8"甲", u8"乙"}));
}

// A link that drops again right after it was restored is said to be unsteady once;
// its further drops and restores change nothing the operator reads.
TEST(StatusBoard, AnUnsteadyLinkIsSaidOnce)
{
    movra::StatusBoard board;
    Recorder recorder;
    board.AddListener(&recorder);
    board.Connecting("10.0.0.5:8000");
    board.Connected();
    // The first loss is reported in the ordinary way, even though the connection was made just
    // before.
    board.LinkLost();
    // These calls follow each other far faster than 30 s. In the first round the restore is still
    // reported and the drop right after it makes the link unsteady; the other 19 rounds add no
    // event.
    for (int i = 0; i < 20; ++i) {
        board.LinkRestored();
        board.LinkLost();
    }
    EXPECT_EQ(board.Snapshot().link, StatusFacts::Link::LostReconnecting);
    EXPECT_TRUE(board.Snapshot().linkUnsteady);
    // The link's current state is kept up to date even while its events are held back, so the
    // window shows it as connected and unsteady at once.
    board.LinkRestored();
    EXPECT_EQ(board.Snapshot().link, StatusFacts::Link::Connected);
    EXPECT_TRUE(board.Snapshot().linkUnsteady) << "up for now, not yet for 30 s";
    board.RemoveListener(&recorder);

    // Four events for 22 losses and restores too many to read: connected, lost, restored,
    // unsteady. The last restore is silent too.
    EXPECT_EQ(recorder.events, (std::vector<std::string>{u8"已连接报警主机 10.0.0.5:8000",
                                                         u8"与报警主机 10.0.0.5:8000 的连接断开，正在重连",
                                                         u8"与报警主机 10.0.0.5:8000 的连接已恢复",
                                                         u8"与报警主机 10.0.0.5:8000 的连接不稳定：连上即断，正在重连"}));
}

} // namespace
