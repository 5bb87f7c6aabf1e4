// The dialog layer: dialog units to pixels, and how a modal dialog built from a
// template answers the keyboard, its close box and context-menu requests.
#include <QtTest>

#include <QContextMenuEvent>
#include <QDialog>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QAbstractScrollArea>
#include <QPlainTextEdit>
#include <QPushButton>

#include "platform/dialog.h"
#include "platform/eventlist.h"
#include "platform/dialogbuilder.h"
#include "support/modalrun.h"
#include "support/popupmenu.h"

using namespace movra;
using movratest::OpenPopup;

namespace {

// A small dialog with what the program's dialogs use: a line edit, a multi-line
// edit, a list, a hidden button and optionally a default button.
DialogTemplate FixtureTemplate(bool withDefaultButton)
{
    DialogTemplate fixture{
        900, "Fixture", 0, 0, 200, 120, "MS Shell Dlg", 9,
        WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT, 0,
        {
            {ControlKind::Edit, 1000, "", 7, 7, 80, 14, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, false, "line"},
            {ControlKind::Edit, 1001, "", 7, 25, 186, 60,
             ES_MULTILINE | ES_WANTRETURN | WS_VSCROLL | WS_BORDER | WS_TABSTOP, false, "text"},
            {ControlKind::ListBox, 1002, "", 100, 7, 93, 14, WS_BORDER | WS_TABSTOP | LBS_NOTIFY, false, "list"},
            {ControlKind::PushButton, 2, "Cancel", 90, 95, 50, 14, WS_TABSTOP, true, "cancel"},
        }};
    // The OK button is appended after the other controls, which places it last in the Tab order
    // that hiddenButtonIsNoTabStop checks. Its last two fields are left out, so it has no object
    // name and is recognised there by its id, 1.
    if (withDefaultButton)
        fixture.controls.push_back({ControlKind::PushButton, 1, "OK", 143, 95, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP});
    return fixture;
}

// Records what reaches the dialog's entry points; its steps run inside its modal loop.
class FixtureDialog : public CDialog {
public:
    // The tests declare the template as a local ahead of the dialog, so it outlives the dialog
    // built from it.
    explicit FixtureDialog(const DialogTemplate &fixture) : CDialog(fixture) {}

    // Must be set before Run(), because calling an empty std::function throws
    // std::bad_function_call.
    std::function<void(FixtureDialog &)> steps;
    // Entries stand in call order. The overrides add theirs before calling the base class, so a
    // call that the base class makes in turn is listed after the one that led to it.
    QStringList seen;

    // 99 when the steps leave the dialog running.
    int Run() { return movratest::RunModal(*this, [this]() { steps(*this); }, 99); }

    // Finds a control by the object name from the template. Searching direct children alone keeps
    // the inner widgets of a composite control, such as a scroll area's viewport, out of the
    // result. Gives null when no child has the name.
    QWidget *Control(const char *name) const
    {
        return Window()->findChild<QWidget *>(QLatin1String(name), Qt::FindDirectChildrenOnly);
    }

    void OnOK() override
    {
        seen << QStringLiteral("OnOK");
        CDialog::OnOK();
    }
    void OnCancel() override
    {
        seen << QStringLiteral("OnCancel");
        CDialog::OnCancel();
    }
    // The id is written in lower-case hexadecimal without a prefix, so SC_CLOSE (0xF060) is
    // recorded as "f060".
    void OnSysCommand(unsigned id, std::intptr_t lParam) override
    {
        seen << QStringLiteral("OnSysCommand %1").arg(id, 0, 16);
        CDialog::OnSysCommand(id, lParam);
    }
    // Unlike the other overrides this one does not pass the call on: it returns true itself, and
    // contextMenuRequests then expects no popup. A request without a control is recorded with id
    // 0.
    bool OnContextMenu(CWnd *control, const QPoint &) override
    {
        seen << QStringLiteral("OnContextMenu %1").arg(control ? control->GetDlgCtrlID() : 0);
        return true;
    }
};

} // namespace

// Qt Test runs the private slots in the order they are declared. A slot ending in _data is not a
// test of its own: it fills the table for the slot of the same name, which then runs once per row.
class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void dialogUnitsToPixels_data();
    void dialogUnitsToPixels();
    void keysAndCloseBox_data();
    void keysAndCloseBox();
    void enterInAMultiLineEditStartsANewLine();
    void hiddenButtonIsNoTabStop();
    void systemMenuKeyWorksFromAnEdit();
    void contextMenuRequests();
    void menuFromATemplate();
    void listRefreshWaitsWhileBusy();
    void listRefreshIsHeldBackOnlySoLong();
    void listRefreshesLessOftenWhileAlarmsCome();
};

void DialogTest::dialogUnitsToPixels_data()
{
    QTest::addColumn<QRect>("units");
    QTest::addColumn<QSize>("base");
    QTest::addColumn<QRect>("pixels");

    // x and width by base width / 4, y and height by base height / 8, to the nearest pixel.
    QTest::newRow("exact") << QRect(8, 8, 4, 16) << QSize(8, 16) << QRect(16, 16, 8, 32);
    // 15 * 7 / 4 = 26.25 gives 26, while the height, 8 * 14 / 8 = 14, needs no rounding.
    QTest::newRow("quarter rounds down") << QRect(15, 0, 15, 8) << QSize(7, 14) << QRect(26, 0, 26, 14);
    // 2 * 7 / 4 = 3.5 gives 4 and 14 * 14 / 8 = 24.5 gives 25. Plain integer division would cut
    // these to 3 and 24.
    QTest::newRow("half rounds up") << QRect(2, 14, 2, 14) << QSize(7, 14) << QRect(4, 25, 4, 25);
    // 57 * 7 / 4 = 99.75 gives 100. The vertical values are another half: 10 * 14 / 8 = 17.5 gives
    // 18.
    QTest::newRow("three quarters round up") << QRect(57, 10, 57, 10) << QSize(7, 14) << QRect(100, 18, 100, 18);
    QTest::newRow("zero") << QRect(0, 0, 0, 0) << QSize(7, 14) << QRect(0, 0, 0, 0);
}

void DialogTest::dialogUnitsToPixels()
{
    // QFETCH looks a column up by the variable's name and checks its type, so names and types here
    // have to match the addColumn calls.
    QFETCH(QRect, units);
    QFETCH(QSize, base);
    QFETCH(QRect, pixels);
    QCOMPARE(DialogUnitsToPixels(units, base), pixels);
}

void DialogTest::keysAndCloseBox_data()
{
    // The column "how" selects the action in keysAndCloseBox: "enter" and "esc" are key presses,
    // and any other text closes the window.
    QTest::addColumn<bool>("withDefaultButton");
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("seen");

    QTest::newRow("Enter without a default button confirms")
        << false << "enter" << int(IDOK) << QStringList{"OnOK"};
    QTest::newRow("Enter presses the default button")
        << true << "enter" << int(IDOK) << QStringList{"OnOK"};
    QTest::newRow("Esc cancels, even with Cancel hidden")
        << true << "esc" << int(IDCANCEL) << QStringList{"OnCancel"};
    // Two entries are expected because closing first arrives as a system command, whose base
    // handling then leads to OnCancel.
    QTest::newRow("close box is the Close system command")
        << true << "close box" << int(IDCANCEL) << QStringList{"OnSysCommand f060", "OnCancel"};
}

void DialogTest::keysAndCloseBox()
{
    QFETCH(bool, withDefaultButton);
    QFETCH(QString, how);
    QFETCH(int, result);
    QFETCH(QStringList, seen);

    const DialogTemplate fixture = FixtureTemplate(withDefaultButton);
    FixtureDialog dialog(fixture);
    // The steps capture the test's locals by reference, which holds because Run() returns before
    // they go out of scope. A failing QVERIFY or QCOMPARE inside leaves just the lambda, not the
    // test function, so the checks after Run() are still made.
    dialog.steps = [&](FixtureDialog &dlg) {
        // Until the window is active QApplication::focusWidget() may be null or belong elsewhere,
        // so the keys have to wait for this.
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        QCOMPARE(QApplication::focusWidget(), dlg.Control("line")); // the first tab stop
        if (how == QLatin1String("enter"))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        else if (how == QLatin1String("esc"))
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else
            dlg.Window()->close();
    };
    QCOMPARE(dialog.Run(), result);
    // Compares the whole list, so an extra or repeated call fails the test as well as a missing
    // one.
    QCOMPARE(dialog.seen, seen);
}

void DialogTest::enterInAMultiLineEditStartsANewLine()
{
    // The default button is included on purpose: it is what would take Enter if the multi-line
    // edit did not keep the key.
    const DialogTemplate fixture = FixtureTemplate(true);
    FixtureDialog dialog(fixture);
    dialog.steps = [](FixtureDialog &dlg) {
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        auto *text = qobject_cast<QPlainTextEdit *>(dlg.Control("text"));
        QVERIFY(text);
        text->setFocus();
        QTest::keyClicks(text, "one");
        QTest::keyClick(text, Qt::Key_Return);
        QTest::keyClicks(text, "two");
        QCOMPARE(text->toPlainText(), QStringLiteral("one\ntwo"));
        // The new line in the text is half of the proof. The dialog must also still be running
        // with no OnOK recorded, and Run() must give 99 below.
        QVERIFY(dlg.IsRunning());
        QVERIFY(dlg.seen.isEmpty());
    };
    QCOMPARE(dialog.Run(), 99);
}

void DialogTest::hiddenButtonIsNoTabStop()
{
    const DialogTemplate fixture = FixtureTemplate(true);
    FixtureDialog dialog(fixture);
    dialog.steps = [](FixtureDialog &dlg) {
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        // Starts with the control that has the focus before any key, so four Tab presses make five
        // entries.
        QStringList visited{QApplication::focusWidget()->objectName()};
        for (int i = 0; i < 4; ++i) {
            // Tab in the multi-line edit moves on, as in the other controls.
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            // A control without an object name is listed by its control id, which is how the OK
            // button shows up as "1".
            visited << (QApplication::focusWidget()->objectName().isEmpty()
                            ? QString::number(ControlIdOf(QApplication::focusWidget()))
                            : QApplication::focusWidget()->objectName());
        }
        // The hidden Cancel button stands between the list and OK in the template, yet Tab goes
        // from "list" straight to "1". The fifth entry shows the order wrapping round to the first
        // control.
        QCOMPARE(visited, (QStringList{"line", "text", "list", "1", "line"}));
    };
    dialog.Run();
}

void DialogTest::systemMenuKeyWorksFromAnEdit()
{
    const DialogTemplate fixture = FixtureTemplate(false);
    FixtureDialog dialog(fixture);
    dialog.steps = [](FixtureDialog &dlg) {
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        auto *line = qobject_cast<QLineEdit *>(dlg.Control("line"));
        QCOMPARE(QApplication::focusWidget(), line);
        // The key goes to the line edit rather than to the window, since a focused edit is the
        // control that could swallow it as text.
        QTest::keyClick(line, Qt::Key_Space, Qt::AltModifier);
        QMenu *menu = OpenPopup();
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("systemMenu"));
        QCOMPARE(line->text(), QString()); // the key was not typed as a blank
        // Closes the popup before the steps end, so that it does not stay open over the modal
        // loop.
        menu->close();
    };
    dialog.Run();
}

void DialogTest::contextMenuRequests()
{
    const DialogTemplate fixture = FixtureTemplate(false);
    FixtureDialog dialog(fixture);
    dialog.steps = [](FixtureDialog &dlg) {
        QWidget *window = dlg.Window();
        QVERIFY(QTest::qWaitForWindowActive(window));

        // Over a control (here inside the list's viewport): the dialog decides.
        auto *list = qobject_cast<QAbstractScrollArea *>(dlg.Control("list"));
        QVERIFY(list);
        const QPoint inside(5, 5);
        // The event carries both the position inside the viewport and the same point on the
        // screen. It is sent to the viewport because that is the widget under the mouse, not the
        // list itself.
        QContextMenuEvent overControl(QContextMenuEvent::Mouse, inside, list->viewport()->mapToGlobal(inside));
        QApplication::sendEvent(list->viewport(), &overControl);
        // The recorded id is the list's, 1002, although the viewport got the event: the dialog has
        // to find the control that an inner widget belongs to.
        QCOMPARE(dlg.seen, QStringList{"OnContextMenu 1002"});
        QVERIFY(!QApplication::activePopupWidget());

        // Over the background: the system menu, with Close.
        const QPoint background(window->width() - 3, 3);
        QVERIFY(!window->childAt(background));
        QContextMenuEvent overBackground(QContextMenuEvent::Mouse, background, window->mapToGlobal(background));
        QApplication::sendEvent(window, &overBackground);
        QMenu *menu = OpenPopup();
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("systemMenu"));
        // Each action's data holds its command id, so the check does not depend on the menu's
        // wording.
        QCOMPARE(menu->actions().back()->data().toUInt(), unsigned(SC_CLOSE));
        menu->close();
    };
    dialog.Run();
}

void DialogTest::menuFromATemplate()
{
    // The entry with id 0 and a null text stands for a separator. The tab in the last text must
    // come through LoadMenu unchanged.
    const MenuTemplate fixture{700, "标题", {{10, "甲"}, {0, nullptr}, {11, "乙\t1"}}};
    CMenu menu;
    QVERIFY(menu.LoadMenu(fixture));
    QCOMPARE(menu.Title(), std::string("标题"));
    const std::vector<CMenu::Item> &items = menu.Items();
    QCOMPARE(items.size(), size_t(3));
    QCOMPARE(items[0].command, 10u);
    QCOMPARE(items[0].text, std::string("甲"));
    QVERIFY(items[1].flags & CMenu::MF_SEPARATOR);
    QCOMPARE(items[2].text, std::string("乙\t1"));

    QList<unsigned> chosen;
    // The menu is made without a parent, so no other object deletes it and the unique_ptr has to
    // own it.
    std::unique_ptr<QMenu> shown(menu.CreateQMenu(nullptr, [&chosen](unsigned command) { chosen << command; }));
    QCOMPARE(shown->title(), QString::fromUtf8(u8"标题"));
    const QList<QAction *> actions = shown->actions();
    QCOMPARE(actions.size(), 3);
    QCOMPARE(actions[0]->text(), QString::fromUtf8(u8"甲"));
    QVERIFY(actions[1]->isSeparator());
    // trigger() fires the action without showing the menu. The callback must receive the command
    // id from the template, 11, and not the item's position, 2.
    actions[2]->trigger();
    QCOMPARE(chosen, QList<unsigned>{11});
}

// A list whose window is asked to wait (an alarm on its way to the service): the
// lines show once it is free, not while it is busy.
void DialogTest::listRefreshWaitsWhileBusy()
{
    EventListStore store;
    EventListModel model(store);
    int asked = 0;
    bool busy = true;
    // The comma expression counts the question and then answers it. The limit of 60000 ms is far
    // longer than the waits below, so the line can appear in time just because busy was cleared.
    model.SetHoldBack([&] { return ++asked, busy; }, 60000);
    store.Insert(0, "line");
    // Three questions show that the model keeps asking again after a refusal. The row count is
    // checked after that, when a refresh has been due several times.
    QTRY_VERIFY(asked >= 3);
    QCOMPARE(model.rowCount(), 0);
    busy = false;
    QTRY_COMPARE(model.rowCount(), 1);
    QCOMPARE(model.LineAt(0), std::string("line"));
}

// Busy for good (a host that never answers an alarm's request): the list still
// shows its lines, after the longest hold.
void DialogTest::listRefreshIsHeldBackOnlySoLong()
{
    EventListStore store;
    EventListModel model(store);
    int asked = 0;
    // Always busy, with a limit of 50 ms, so the limit is what lets the line through.
    model.SetHoldBack([&] { return ++asked, true; }, 50);
    QElapsedTimer sinceInsert;
    // Started before the insert, so the measured time includes the whole hold and cannot come out
    // shorter than it.
    sinceInsert.start();
    store.Insert(0, "line");
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, 10000);
    // Shows that the hold-back function was really consulted, and that the delay is not merely the
    // normal wait between refreshes.
    QVERIFY(asked >= 1);
    QVERIFY(sinceInsert.elapsed() >= 50);
}

// While alarms come the list refreshes every half second, not every tenth.
void DialogTest::listRefreshesLessOftenWhileAlarmsCome()
{
    EventListStore store;
    EventListModel model(store);
    model.SetSlowDown([] { return true; });
    QElapsedTimer sinceInsert;
    sinceInsert.start();
    store.Insert(0, "line");
    QTRY_COMPARE_WITH_TIMEOUT(model.rowCount(), 1, 10000);
    // Checks the lower bound alone. A loaded machine may refresh later, which the 10 second wait
    // above allows for.
    QVERIFY(sinceInsert.elapsed() >= EventListModel::kBusyBatchPeriodMs);
}

QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
