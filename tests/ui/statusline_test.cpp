// The status line below the event list: where it sits, and that it follows the
// link, the messages, the posts and the chosen format as they happen; a lost link
// and alarms waiting for a retry stand out with the time they have lasted.
#include <QtTest>

#include <filesystem>
#include <string>

#include <QComboBox>
#include <QLabel>

#include "dialogunits.h"
#include "forwarding/httpcapture.h"
#include "logging/daystamp.h"
#include "maindialogrun.h"
#include "platform/gbk.h"
#include "support/chainaccess.h"
#include "ui/statusline.h"

using movra::CMovraClientDemoDlg;
using movratest::FakeClient;
using movratest::MainDialogRun;

namespace {

// Searches the dialog's children by object name and gives null when there is no such label; the
// layout test checks for that before it uses the result.
QLabel *Label(const CMovraClientDemoDlg &dlg, const char *name)
{
    return dlg.Window()->findChild<QLabel *>(QString::fromStdString(name));
}

// Waits until the label shows every fragment.
bool Shows(QLabel *label, const QStringList &fragments)
{
    // The condition is tried again while events are processed, until it holds or Qt's default wait
    // of five seconds runs out. The text is read afresh on each try, and the fragments must stand
    // in it together, so a count and a link state passed in one call belong to the same moment.
    return QTest::qWaitFor([&]() {
        for (const QString &fragment : fragments)
            if (!label->text().contains(fragment))
                return false;
        return true;
    });
}

// The literals here are UTF-8, while the client double is handed GBK bytes, so the conversion
// comes first. The result is the double's own and tells nothing about the label, which is why
// callers wait with Shows afterwards.
bool Deliver(const char *utf8)
{
    return FakeClient::Instance().Deliver(movra::Utf8ToGbk(utf8));
}

// `more` is pasted in as raw JSON members before the url and must bring its own trailing comma, as
// in "retry":"on", or the config is no longer valid JSON. With the default empty string the url
// follows the timeout directly.
std::string Config(const std::string &url, const std::string &more = std::string())
{
    return R"({"ip":"127.0.0.1","port":"8000","timeout":"3000",)" + more + R"("url":")" + url + "\"}";
}

// Reads the colour from the palette's WindowText role, so it sees a colour set through the
// palette.
QColor TextColour(const QLabel *label)
{
    return label->palette().color(QPalette::WindowText);
}

// Waits until the label has the colour.
bool Coloured(QLabel *label, const QColor &colour)
{
    return QTest::qWaitFor([&]() { return TextColour(label) == colour; });
}

// Moves the start of the link's present state back by `seconds`, as if it had
// lasted that long.
void LinkBegan(CMovraClientDemoDlg &dlg, std::time_t secondsAgo)
{
    // Update runs the function on the status facts themselves. Taking 133 from linkSince makes a
    // link that has just dropped look 2 min 13 s old without the test having to wait.
    dlg.m_chain.Status().Update([secondsAgo](movra::StatusFacts &facts) { facts.linkSince -= secondsAgo; });
}

// The alarm and the answer below belong together: partcode 2 and guardcode 6 are the area and zone
// numbers that kDeviceInfo names. The tests deliver them in this order, and the post is expected
// once both are in.
const char kAlarm[] = u8R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})";
const char kDeviceInfo[] =
    u8R"({"message":"设备信息","connect":1,"基本分区":[{"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"6","zoneName":"门"}]}]})";

} // namespace

// The tests share one pattern: fill in a MainDialogRun, put the checks in its steps, then call
// Run(). Config and connects have to be set before that call. A failing QVERIFY inside steps
// returns from the lambda, not from the test function, but Qt Test records the failure all the
// same.
class StatusLineTest : public QObject {
    Q_OBJECT

private slots:
    // Qt Test calls init before each test function and each data row, so an answer such as
    // operateResult set by one test does not reach the next.
    void init() { FakeClient::Instance().Reset(); }

    void sitsInTheBandBelowTheEventList();
    void linkStatesAndMessageCount();
    void notConnectedAtStart();
    void postsAreCountedWithTheLastResult();
    void xmlFormatIsNoted();
    void dayFileThatCannotBeWrittenIsNotedUntilItCanAgain();
    void lostLinkStandsOutWithTheTimeSinceItDropped();
    void waitingAlarmsStandOutAndAreNotCountedAsFailed();
    void eventListThatEmptiedItselfIsSaid();
    void armingResultIsSaid_data();
    void armingResultIsSaid();
};

void StatusLineTest::sitsInTheBandBelowTheEventList()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        const QRect list = movra::FindControl(window, IDC_LIST_EVENTS)->geometry();
        for (const char *name : {"StatusLine", "StatusNotes"}) {
            QLabel *label = Label(dlg, name);
            QVERIFY(label);
            QVERIFY(label->isVisible());
            QCOMPARE(label->textFormat(), Qt::PlainText);
            // QRect::bottom() is the last row inside the list, so a greater top means that the two
            // do not overlap.
            QVERIFY(label->geometry().top() > list.bottom());
            QVERIFY(window->rect().contains(label->geometry()));
            QCOMPARE(label->focusPolicy(), Qt::NoFocus); // the tab order stays the template's
        }
        QVERIFY(Label(dlg, "StatusNotes")->geometry().top() > Label(dlg, "StatusLine")->geometry().bottom());
        // The facts' line holds its text at this font.
        QLabel *facts = Label(dlg, "StatusLine");
        // The wait comes before the measurement because a label without text would fit any width.
        QVERIFY(Shows(facts, {QStringLiteral(u"收到消息 0 条")}));
        QVERIFY(facts->fontMetrics().horizontalAdvance(facts->text()) <= facts->width());
    };
    run.Run();
}

void StatusLineTest::linkStatesAndMessageCount()
{
    MainDialogRun run;
    run.config = Config("http://127.0.0.1:9/alarm");
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接 127.0.0.1:8000"), QStringLiteral(u"收到消息 0 条"),
                              QStringLiteral(u"报警已转发 0 条，失败 0 条"), QStringLiteral(u"最近报送：无")}));
        for (int i = 0; i < 3; ++i)
            QVERIFY(Deliver(u8R"({"message":"heartbeat","connect":1})"));
        QVERIFY(Shows(facts, {QStringLiteral(u"收到消息 3 条")}));

        // Link notices count as messages too: after three heartbeats the lost notice makes 4 and
        // the restored one 5.
        QVERIFY(Deliver(u8R"({"message":"linkstate","state":"lost"})"));
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：连接断开，正在重连 127.0.0.1:8000"), QStringLiteral(u"收到消息 4 条")}));
        QVERIFY(Deliver(u8R"({"message":"linkstate","state":"restored"})"));
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接 127.0.0.1:8000"), QStringLiteral(u"收到消息 5 条")}));

        // The same notices in the library's XML form.
        QVERIFY(Deliver(u8R"(<?xml version="1.0" encoding="GBK"?><root><message>linkstate</message><state>lost</state></root>)"));
        QVERIFY(Shows(facts, {QStringLiteral(u"连接断开，正在重连")}));
        QVERIFY(Deliver(u8R"(<?xml version="1.0" encoding="GBK"?><root><message>linkstate</message><state>restored</state></root>)"));
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接")}));

        // A host message that only mentions the word changes nothing.
        QVERIFY(Deliver(u8R"({"message":"status","note":"linkstate lost"})"));
        // The two XML notices brought the count to 7, so 8 proves that this message has been
        // handled. Without the count the check could pass on the text from before it arrived.
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接"), QStringLiteral(u"收到消息 8 条")}));
    };
    run.Run();
}

// Past 1,024 lines the next message empties the list (as it always did); the status
// line then says when and how many lines went, so a red line that vanished is not
// missed unseen. Nothing is said before.
void StatusLineTest::eventListThatEmptiedItselfIsSaid()
{
    MainDialogRun run;
    run.config = Config("http://127.0.0.1:9/alarm");
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        // One line more than 1,024 is still kept; it takes the message after these 1,025 to empty
        // the list.
        for (int i = 0; i < 1025; ++i)
            QVERIFY(Deliver(u8R"({"message":"heartbeat","connect":1})"));
        // Waiting for the full count first makes the next check meaningful: the absence of the
        // notice is judged after the last heartbeat has been handled.
        QVERIFY(Shows(facts, {QStringLiteral(u"收到消息 1025 条")}));
        QVERIFY(!facts->text().contains(QStringLiteral(u"事件列表已满")));
        QVERIFY(Deliver(u8R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})"));
        QVERIFY(Shows(facts, {QStringLiteral(u"事件列表已满，"),
                              QStringLiteral(u" 清空了 1025 条（所有消息都在当天的数据日志里）")}));
        // The one row left is the alarm that set off the clearing, so the list is emptied before
        // the new line goes in.
        QTRY_COMPARE(movratest::EventListView(dlg)->model()->rowCount(), 1);
    };
    run.Run();
}

// An arming command's result stays in the status line until the next one: sent
// when the library wrote it to the link, not sent when it could not.
void StatusLineTest::armingResultIsSaid_data()
{
    QTest::addColumn<int>("libraryAnswer");
    QTest::addColumn<QString>("said");
    // The expected text stops at the opening bracket; what follows it is left unchecked.
    QTest::newRow("written to the link") << 1 << QStringLiteral(u"布防命令已发送：强制布防，connect 3，编号 12（");
    QTest::newRow("no link") << 0
                             << QStringLiteral(u"布防命令未发送：与报警主机的连接断开或写入超时，强制布防，connect 3，编号 12（");
}

void StatusLineTest::armingResultIsSaid()
{
    QFETCH(int, libraryAnswer);
    QFETCH(QString, said);
    MainDialogRun run;
    run.config = Config("http://127.0.0.1:9/alarm");
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接")}));
        QVERIFY(!facts->text().contains(QStringLiteral(u"布防命令")));
        // The answer has to be in place before the command is issued, as the double hands it back
        // for that call.
        FakeClient::Instance().operateResult = libraryAnswer;
        // The command takes its connect number from the JSON text in this box and its number from
        // the edit field, which is how 3 and 12 get into the expected sentence.
        dlg.m_comboMachine.SetWindowText(R"({"message":"status","connect":3})");
        dlg.m_editArmNumber.SetWindowText("12");
        QVERIFY(dlg.OnCommand(ID_ARM_FORCED, movra::BN_CLICKED));
        QVERIFY(Shows(facts, {said}));
    };
    run.Run();
}

void StatusLineTest::notConnectedAtStart()
{
    MainDialogRun run;
    // A link that was not there from the start reads 未连接, unlike the 连接断开 shown when an existing
    // one drops.
    run.connects = false;
    run.config = Config("http://127.0.0.1:9/alarm");
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QVERIFY(Shows(Label(dlg, "StatusLine"), {QStringLiteral(u"主机：未连接 127.0.0.1:8000")}));
    };
    run.Run();
}

void StatusLineTest::postsAreCountedWithTheLastResult()
{
    // Declared before the run so that it outlives it: locals are destroyed in reverse order, and
    // the url in the config points at this server.
    movratest::CaptureServer server(200, "ok");
    MainDialogRun run;
    run.config = Config(server.url());
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        QVERIFY(Deliver(kAlarm));
        QVERIFY(Deliver(kDeviceInfo));
        QVERIFY(Shows(facts, {QStringLiteral(u"收到消息 2 条"), QStringLiteral(u"报警已转发 1 条，失败 0 条"),
                              QStringLiteral(u" 成功 HTTP 200")}));
        // Two messages, one request: the area answer completes the alarm and is not posted by
        // itself.
        QCOMPARE(server.Requests().size(), size_t(1));

        // The next alarm goes to a port where nothing listens.
        const movratest::RefusingPort refusing;
        // Replaces the target in the running chain, so the counts go on from the first post: 1
        // forwarded stays and 1 failed is added. The port is held by `refusing`, which must live
        // until the failure has been shown.
        movratest::Inside(dlg.m_chain).m_strUrl = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm";
        QVERIFY(Deliver(kAlarm));
        QVERIFY(Deliver(kDeviceInfo));
        QVERIFY(Shows(facts, {QStringLiteral(u"报警已转发 1 条，失败 1 条"),
                              QStringLiteral(u" 失败 无法连接到服务")}));
        const QRegularExpression time(QStringLiteral(u"最近报送：\\d\\d:\\d\\d:\\d\\d "));
        QVERIFY2(time.match(facts->text()).hasMatch(), qPrintable(facts->text()));
    };
    run.Run();
}

void StatusLineTest::xmlFormatIsNoted()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *notes = Label(dlg, "StatusNotes");
        auto *combo = qobject_cast<QComboBox *>(movra::FindControl(dlg.Window(), IDC_COMBO_EXPORT_TYPE));
        QVERIFY(combo);
        // Key presses and focus need an active window, so the test waits for activation before it
        // gives the combo box the focus.
        dlg.Window()->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        QVERIFY(Shows(notes, {QStringLiteral(u"已选 XML格式：报警不会转发")}));
        QTest::keyClick(combo, Qt::Key_Up);
        // The label may still show the old note right after the key press, so the test waits for
        // it to go.
        QVERIFY(QTest::qWaitFor([notes]() { return !notes->text().contains(QStringLiteral(u"XML")); }));
    };
    run.Run();
}

void StatusLineTest::dayFileThatCannotBeWrittenIsNotedUntilItCanAgain()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *notes = Label(dlg, "StatusNotes");
        // A directory where today's data log belongs.
        const std::string name = "data_" + movra::DayStamp(movra::Now()) + ".log";
        // A directory with the log's exact name keeps the file from being opened for writing. It
        // has to be created before the message that triggers the write.
        const std::filesystem::path blocker = std::filesystem::current_path() / name;
        QVERIFY(std::filesystem::create_directory(blocker));
        QVERIFY(Deliver(u8R"({"message":"status","connect":1})"));
        QVERIFY(Shows(notes, {QStringLiteral(u"无法写入 ") + QString::fromStdString(name) +
                              QStringLiteral(u": 是一个目录，恢复写入前的内容会丢失")}));

        std::filesystem::remove(blocker);
        // A second message gives the log a new write, which can succeed now that the directory is
        // gone, and the note is expected to disappear with it.
        QVERIFY(Deliver(u8R"({"message":"status","connect":1})"));
        QVERIFY(QTest::qWaitFor([notes]() { return !notes->text().contains(QStringLiteral(u"无法写入")); }));
    };
    run.Run();
}

void StatusLineTest::lostLinkStandsOutWithTheTimeSinceItDropped()
{
    MainDialogRun run;
    run.config = Config("http://127.0.0.1:9/alarm");
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接 127.0.0.1:8000")}));
        // The normal colour is taken while the link is up, to compare with after the link is
        // restored. If it equalled the trouble colour, the colour checks below would prove
        // nothing.
        const QColor plain = TextColour(facts);
        QVERIFY(plain != QColor(movra::StatusLineView::kTroubleColour));

        QVERIFY(Deliver(u8R"({"message":"linkstate","state":"lost"})"));
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：连接断开，正在重连 127.0.0.1:8000，已断开 ")}));
        QVERIFY(Coloured(facts, movra::StatusLineView::kTroubleColour));
        LinkBegan(dlg, 133);
        // 133 seconds are 2 min 13 s; the pattern takes 10 to 19 seconds, which leaves room for
        // the time the test itself uses up.
        const QRegularExpression twoMinutes(QStringLiteral(u"，已断开 2 分 1\\d 秒  \\|"));
        QTRY_VERIFY2(twoMinutes.match(facts->text()).hasMatch(), qPrintable(facts->text()));
        // Nothing else changes, yet the time counts on.
        const QString shown = facts->text();
        // No message is delivered here, so a changed text can come only from the view refreshing
        // itself.
        QTRY_VERIFY_WITH_TIMEOUT(facts->text() != shown, 10000);
        const QRegularExpression stillLost(QStringLiteral(u"，已断开 2 分 \\d+ 秒  \\|"));
        QVERIFY2(stillLost.match(facts->text()).hasMatch(), qPrintable(facts->text()));

        QVERIFY(Deliver(u8R"({"message":"linkstate","state":"restored"})"));
        // The separator directly after the address shows that the elapsed time has been taken out
        // again.
        QVERIFY(Shows(facts, {QStringLiteral(u"主机：已连接 127.0.0.1:8000  |")}));
        QVERIFY(!facts->text().contains(QStringLiteral(u"已断开")));
        QVERIFY(Coloured(facts, plain));
    };
    run.Run();
}

void StatusLineTest::waitingAlarmsStandOutAndAreNotCountedAsFailed()
{
    const movratest::RefusingPort refusing;
    MainDialogRun run;
    run.config = Config("http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm", R"("retry":"on",)");
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QLabel *facts = Label(dlg, "StatusLine");
        QVERIFY(Shows(facts, {QStringLiteral(u"待重发报警 0 条")}));
        const QColor plain = TextColour(facts);

        QVERIFY(Deliver(kAlarm));
        QVERIFY(Deliver(kDeviceInfo));
        // With retry on, a refused post shows as the last result but leaves the failed count at 0;
        // the alarm is counted as waiting instead. Compare the run without retry above, where the
        // same refusal raises the failed count to 1.
        QVERIFY(Shows(facts, {QStringLiteral(u"报警已转发 0 条，失败 0 条"), QStringLiteral(u" 失败 无法连接到服务"),
                              QStringLiteral(u"待重发报警 1 条（最早一条已等 ")}));
        QVERIFY(Coloured(facts, movra::StatusLineView::kTroubleColour));
        QVERIFY(plain != QColor(movra::StatusLineView::kTroubleColour));
        QVERIFY(Label(dlg, "StatusNotes")->text().isEmpty()); // kept for a retry: not a problem to note
    };
    run.Run();
}

QTEST_MAIN(StatusLineTest)
#include "statusline_test.moc"
