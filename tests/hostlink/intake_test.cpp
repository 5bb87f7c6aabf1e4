// The data callback's intake: which messages the event list shows, in which order,
// and that every message goes on to the dispatcher with its line already listed.
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <QListView>
#include <QtTest>

#include "hostlink/intake.h"
#include "logging/daystamp.h"
#include "shell/movraclientdemodlg.h"
#include "support/fakeclient.h"
#include "support/logexpect.h"
#include "support/modalrun.h"
#include "support/tempdir.h"

using movratest::FakeClient;
using movratest::ReadFileBytes;

namespace {

// 5 March 2016, 14:07:09 local time.
std::time_t FixedTime()
{
    return movratest::LocalTime(2016, 3, 5, 14, 7, 9);
}

const char kDataLog[] = "data_20160305.log";
const char kStartLog[] = "start_20160305.log";

std::vector<std::string> Lines(movra::CListBox &list)
{
    std::vector<std::string> lines;
    for (int i = 0; i < list.GetCount(); ++i) {
        std::string line(static_cast<size_t>(list.GetTextLen(i)), '\0');
        list.GetText(i, line.data(), line.size() + 1);
        lines.push_back(line);
    }
    return lines;
}

// The lines a message leaves in the data log when the dispatcher got it.
std::string Dispatched(const std::string &text)
{
    return "\"********** enter CallBack DealJSONData! \"\r\n\"" + text + "\"\r\n";
}

bool Contains(const std::string &haystack, const std::string &needle)
{
    return haystack.find(needle) != std::string::npos;
}

// A dialog that was not started, with a detached list and the prompt box checked:
// what the intake needs to list and hand on a message.
struct DialogWithList {
    DialogWithList()
    {
        dlg.m_pListEvents = &list;
        dlg.m_chain.SetMessageView(&dlg);
        dlg.m_checkShowPrompt.SetCheck(1);
    }
    movra::CMovraClientDemoDlg dlg;
    movra::CListBox list;
};

} // namespace

class IntakeTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        m_dir = std::make_unique<movratest::TempDir>();
        FakeClient::Instance().Reset();
        movra::SetClockForTesting(FixedTime);
    }
    void cleanup()
    {
        movra::SetClockForTesting({});
        FakeClient::Instance().Reset();
        m_dir.reset();
    }

    void listPastItsLimitIsEmptiedBeforeTheNextLine()
    {
        DialogWithList fixture;
        auto &[dlg, list] = fixture;
        for (int i = 0; i < 1024; ++i)
            list.InsertString(0, ("old " + std::to_string(i)).c_str());

        dlg.m_chain.OnClientData("first", 0);
        QCOMPARE(list.GetCount(), 1025);
        QCOMPARE(Lines(list).front(), std::string("first"));
        QCOMPARE(Lines(list).back(), std::string("old 0"));

        dlg.m_chain.OnClientData("second", 0);
        QCOMPARE(Lines(list), std::vector<std::string>{"second"});
    }

    // Messages of the largest size the link carries: each line keeps what the content
    // viewer can show, and the list is emptied once its texts pass their byte budget,
    // as it is past 1024 lines.
    void listPastItsByteBudgetIsEmptiedBeforeTheNextLine()
    {
        constexpr std::size_t kKept = movra::EventListStore::kMaxLineBytes;
        movra::CMovraClientDemoDlg dlg;
        movra::CListBox list;
        dlg.m_pListEvents = &list;
        dlg.m_chain.SetMessageView(&dlg);
        dlg.m_checkShowPrompt.SetCheck(1);
        std::string huge(16u * 1024u * 1024u, 'h');
        huge.replace(kKept - 3, 6, "<cut>>");

        list.InsertString(0, huge.c_str());
        QCOMPARE(list.GetTextLen(0), int(kKept));
        QCOMPARE(list.GetTextBytes(), kKept);
        QCOMPARE(Lines(list).front(), huge.substr(0, kKept));

        // Sixteen such lines stay within the budget, and so does one short line more.
        for (int i = 1; i < 16; ++i)
            list.InsertString(0, huge.c_str());
        QCOMPARE(list.GetTextBytes(), 16 * kKept);
        QVERIFY(list.GetTextBytes() <= movra::kListedTextBudget);
        dlg.m_chain.OnClientData("{\"n\":1}", 0);
        QCOMPARE(list.GetCount(), 17);
        // The budget is not yet passed: the next line is listed too and passes it.
        dlg.m_chain.OnClientData("{\"n\":4444}", 0);
        QCOMPARE(list.GetCount(), 18);
        QVERIFY(list.GetTextBytes() > movra::kListedTextBudget);

        dlg.m_chain.OnClientData("after", 0);
        QCOMPARE(Lines(list), std::vector<std::string>{"after"});
        QCOMPARE(list.GetTextBytes(), std::size_t{5});
        QVERIFY(Contains(ReadFileBytes(m_dir->file(kDataLog)), Dispatched("after")));
    }

    // The shown list holds the very texts of the list's store, not copies of them.
    void shownListSharesTheListedTexts()
    {
        movra::CMovraClientDemoDlg dlg;
        const std::string big(1024 * 1024, 'b');
        movratest::RunModal(dlg, [&] {
            auto *model = dlg.m_pListEvents ? dlg.m_pListEvents->Model() : nullptr;
            QVERIFY(model);
            dlg.m_pListEvents->InsertString(0, big.c_str());
            dlg.m_pListEvents->InsertString(0, "small");
            QTRY_COMPARE(model->LineCount(), 2);
            for (int row = 0; row < 2; ++row)
                QCOMPARE(static_cast<const void *>(&model->LineAt(row)),
                         static_cast<const void *>(dlg.m_pListEvents->Store().Line(row).get()));
        });
    }

    void uncheckedBoxListsNothingButEveryMessageIsDispatched()
    {
        DialogWithList fixture;
        auto &[dlg, list] = fixture;
        for (int i = 0; i < 1030; ++i)
            list.InsertString(0, "old");

        dlg.m_checkShowPrompt.SetCheck(0);
        dlg.m_chain.OnClientData("while unchecked", 0);
        QCOMPARE(list.GetCount(), 0);
        dlg.m_chain.OnClientData("still unchecked", 0);
        QCOMPARE(list.GetCount(), 0);

        dlg.m_checkShowPrompt.SetCheck(1);
        dlg.m_chain.OnClientData("checked again", 0);
        QCOMPARE(Lines(list), std::vector<std::string>{"checked again"});

        const std::string log = ReadFileBytes(m_dir->file(kDataLog));
        QVERIFY(Contains(log, Dispatched("while unchecked")));
        QVERIFY(Contains(log, Dispatched("still unchecked")));
        QVERIFY(Contains(log, Dispatched("checked again")));
    }

    void newestOnTopWithRepeatsListedAgain()
    {
        DialogWithList fixture;
        auto &[dlg, list] = fixture;
        for (const char *text : {"a", "b", "a", "设备信息 c"})
            dlg.m_chain.OnClientData(text, 7);
        QCOMPARE(Lines(list), (std::vector<std::string>{"设备信息 c", "a", "b", "a"}));
    }

    // The dispatcher, which may take seconds for a post, runs with the line
    // already in the list.
    void lineIsListedWhenTheDispatcherRuns()
    {
        DialogWithList fixture;
        auto &[dlg, list] = fixture;
        std::vector<std::string> seenTop;
        FakeClient::Instance().onAreaInfo = [&](int) { seenTop.push_back(Lines(list).front()); };

        const std::string alarm = R"({"message":"alarm","connect":1,"partcode":2,"guardcode":6})";
        dlg.m_chain.OnClientData(alarm.c_str(), 0);
        QCOMPARE(seenTop, std::vector<std::string>{alarm});
    }

    // The library may deliver during start-up on the window's own thread: the
    // message is listed and handled without waiting for anything.
    void deliveryDuringStartUpOnTheWindowsThread()
    {
        movra::CMovraClientDemoDlg dlg;
        const std::string alarm = R"({"message":"alarm","connect":2,"partcode":1,"guardcode":3})";
        FakeClient::Instance().onConnect = [&] { FakeClient::Instance().Deliver(alarm); };

        int shownRows = -1;
        std::string shownTop;
        movratest::RunModal(dlg, [&] {
            auto *model = dlg.m_pListEvents ? dlg.m_pListEvents->Model() : nullptr;
            QVERIFY(model);
            QTRY_COMPARE(model->LineCount(), 1);
            shownRows = model->rowCount();
            shownTop = model->LineAt(0);
        });
        QCOMPARE(shownRows, 1);
        QCOMPARE(shownTop, alarm);
        const std::string startLog = ReadFileBytes(m_dir->file(kStartLog));
        QVERIFY(Contains(startLog, "\"tarq_zavik_client_init success!\"\r\n\"enter DealJSONData!\"\r\n\"enter PostData!\"\r\n"));
        QVERIFY(Contains(ReadFileBytes(m_dir->file(kDataLog)), Dispatched(R"({\"message\":\"alarm\",\"connect\":2,\"partcode\":1,\"guardcode\":3})")));
    }

    // Messages from the library's own thread reach the shown list, newest on top,
    // while the window's thread keeps painting.
    void deliveriesFromAnotherThreadReachTheShownList()
    {
        movra::CMovraClientDemoDlg dlg;
        std::vector<std::string> shown;
        movratest::RunModal(dlg, [&] {
            auto *model = dlg.m_pListEvents ? dlg.m_pListEvents->Model() : nullptr;
            QVERIFY(model);
            std::thread library([] {
                for (const char *text : {"one", "two", "three"})
                    FakeClient::Instance().Deliver(text);
            });
            library.join();
            QTRY_COMPARE(model->rowCount(), 3);
            for (int row = 0; row < model->rowCount(); ++row)
                shown.push_back(model->data(model->index(row), Qt::DisplayRole).toString().toStdString());
        });
        QCOMPARE(shown, (std::vector<std::string>{"three", "two", "one"}));
    }

private:
    std::unique_ptr<movratest::TempDir> m_dir;
};

QTEST_MAIN(IntakeTest)
#include "intake_test.moc"
