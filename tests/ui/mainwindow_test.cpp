// The main window: controls where the template puts them, its frame, the event
// list's behaviour, the output format switch, the ways it ends, the About box from
// the system menu and the minimised icon's place.
#include <QtTest>

#include <cstring>
#include <iterator>

#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyleOptionButton>

#include "dialogunits.h"
#include "maindialogrun.h"
#include "modaldriver.h"
#include "support/popupmenu.h"

using movra::CMovraClientDemoDlg;
using movra::FindControl;
using movratest::CallsNamed;
using movratest::FakeClient;
using movratest::MainDialogRun;
using movratest::ActionWithCommand;
using movratest::OpenPopup;

namespace {

using movratest::BaseUnitsOf;
using movratest::PixelsOf;

// The static labels all carry the ID -1, which cannot tell them apart, so they are found by object
// name. Only direct children count, which keeps out the inner widgets of a combo box or a list.
// Null when nothing matches.
QWidget *ControlByIdOrName(const QWidget *window, int id, const QString &name)
{
    if (id > 0)
        return FindControl(window, id);
    return window->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
}

// Reads the text by trying the widget kinds the template uses; a check box is found as a
// QAbstractButton. Other kinds, such as the event list, give an empty string, which is what their
// rows in the template table expect.
QString TextOf(const QWidget *widget)
{
    if (auto *label = qobject_cast<const QLabel *>(widget))
        return label->text();
    if (auto *edit = qobject_cast<const QLineEdit *>(widget))
        return edit->text();
    if (auto *button = qobject_cast<const QAbstractButton *>(widget))
        return button->text();
    if (auto *combo = qobject_cast<const QComboBox *>(widget))
        return combo->currentText();
    return QString();
}

// Sends the key where the keyboard would, to the widget with the focus, and to the window when
// nothing has it. Tests call Activate first, since QApplication::focusWidget answers for the
// active window.
void PressKey(QWidget *window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
    QWidget *target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
    QTest::keyClick(target, key, modifiers);
}

// Waits until the window is really active, because activation goes through the window system and
// comes later than the request. False when it does not happen in time.
bool Activate(QWidget *window)
{
    window->activateWindow();
    return QTest::qWaitForWindowActive(window);
}

} // namespace

// Drives the real dialog with clicks, keys and window events, then compares its widgets, its list
// box object and the calls recorded by the fake client. Nearly all tests put their body in
// MainDialogRun::steps, which runs while the dialog is open, and start it with Run. What can be
// judged only after the dialog has ended goes into afterEnd or into Run's return value. Tests that
// press keys activate the window first, since without that no widget has the focus. The functions
// ending in _data give the rows for the tests named like them.
class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    // Run resets the fake client too; this call also covers tests and data rows that look at it
    // without a run.
    void init() { FakeClient::Instance().Reset(); }

    void controlsFollowTheTemplate_data();
    void controlsFollowTheTemplate();
    void windowFrame();
    void tabVisitsTheControlsInTemplateOrder();
    void eventListKeepsArrivalOrderAndOneSelection();
    void wideLineIsCutOffNotScrolled();
    void alarmLinesStandOutWithTheirTextUnchanged();
    void exportTypeFollowsTheOperatorsChoice_data();
    void exportTypeFollowsTheOperatorsChoice();
    void endingRunsTheShutdownOnce_data();
    void endingRunsTheShutdownOnce();
    void aboutBoxFromTheSystemMenu();
    void minimisedIconIsCentred_data();
    void minimisedIconIsCentred();
};

// One row per control, with its rectangle in dialog units as left, top, width and height. An ID of
// -1 means that the control is looked up by name. QtTest reads a plain string as UTF-8 when it
// fills a QString column, hence the u8 literals.
void MainWindowTest::controlsFollowTheTemplate_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QRect>("units");
    QTest::addColumn<bool>("tabStop");

    QTest::newRow("label IP") << -1 << "IDC_STATIC_IP" << "QLabel" << u8"IP" << QRect(8, 0, 8, 8) << false;
    QTest::newRow("edit 1000") << 1000 << "" << "QLineEdit" << u8"" << QRect(23, 3, 87, 14) << true;
    QTest::newRow("label port") << -1 << "IDC_STATIC_PORT" << "QLabel" << u8"端口" << QRect(120, 4, 15, 8) << false;
    QTest::newRow("edit 1001") << 1001 << "" << "QLineEdit" << u8"" << QRect(145, 3, 60, 14) << true;
    QTest::newRow("label timeout") << -1 << "IDC_STATIC_TIMEOUT" << "QLabel" << u8"超时" << QRect(214, 4, 15, 8)
                                   << false;
    QTest::newRow("edit 1002") << 1002 << "" << "QLineEdit" << u8"" << QRect(240, 2, 55, 14) << true;
    QTest::newRow("list 1004") << 1004 << "" << "QListView" << u8"" << QRect(7, 21, 746, 290) << true;
    QTest::newRow("check box 1005") << 1005 << "" << "QCheckBox" << u8"是否显示提示" << QRect(372, 4, 57, 10) << true;
    QTest::newRow("label output format") << -1 << "IDC_STATIC_EXPORT_TYPE" << "QLabel" << u8"输出格式"
                                         << QRect(520, 5, 28, 8) << false;
    // The 88 units are the height with the list dropped down, so the test treats the height of
    // this row differently.
    QTest::newRow("drop-down 1022") << 1022 << "" << "QComboBox" << u8"json格式" << QRect(551, 3, 58, 88) << true;
}

// Opens a fresh main dialog for each row and checks one control in it.
void MainWindowTest::controlsFollowTheTemplate()
{
    QFETCH(int, id);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QRect, units);
    QFETCH(bool, tabStop);

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        QWidget *control = ControlByIdOrName(window, id, name);
        QVERIFY(control);
        // Compares the exact class name, so a control of a derived class with its own Q_OBJECT
        // would not pass.
        QCOMPARE(control->metaObject()->className(), kind);
        QCOMPARE(TextOf(control), text);
        QVERIFY(control->isVisible());
        // A tab stop must have exactly StrongFocus, which takes the focus by Tab and by click; the
        // labels may have any other policy.
        QCOMPARE(control->focusPolicy() == Qt::StrongFocus, tabStop);

        // Each value is rounded on its own. With base units of 7 x 16, edit 1000 at (23, 3, 87,
        // 14) gives x = 40.25, rounded to 40, y = 6, width = 152.25, rounded to 152, and height =
        // 28.
        const QRect expected = PixelsOf(units, BaseUnitsOf(window->font()));
        if (kind == QLatin1String("QComboBox")) {
            // The template's height includes the dropped-down list.
            QCOMPARE(control->x(), expected.x());
            QCOMPARE(control->y(), expected.y());
            QCOMPARE(control->width(), expected.width());
            // The closed box has to be lower than the template's height, since that one counts the
            // list as well.
            QVERIFY(control->height() < expected.height());
        } else {
            QCOMPARE(control->geometry(), expected);
        }
        // A text fits its control: nothing is cut off.
        if (!text.isEmpty() && (kind == QLatin1String("QLabel") || kind == QLatin1String("QCheckBox"))) {
            // For a label the whole contents rectangle is available to the text.
            QRect room = control->contentsRect();
            if (auto *check = qobject_cast<QCheckBox *>(control)) {
                QStyleOptionButton option;
                option.initFrom(check);
                option.text = check->text();
                // A check box loses room to its indicator, so the style is asked for the part left
                // to the text. It needs an option filled with the widget's state and size to work
                // that out.
                room = check->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, check);
            }
            const QFontMetrics metrics(control->font());
            // Measured as a single line in the control's own font; on failure the message gives
            // the needed and the available size.
            QVERIFY2(metrics.horizontalAdvance(text) <= room.width() && metrics.height() <= room.height(),
                     qPrintable(QStringLiteral("needs %1x%2, has %3x%4")
                                    .arg(metrics.horizontalAdvance(text))
                                    .arg(metrics.height())
                                    .arg(room.width())
                                    .arg(room.height())));
        }
    };
    run.Run();
}

// Covers what the window looks like right after start-up, before any message or input.
void MainWindowTest::windowFrame()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        QCOMPARE(window->windowTitle(), QStringLiteral("MovraClientDemo"));

        // The Chinese texts need a font that has them.
        QCOMPARE(window->font().pointSize(), 9);
        // QFontInfo reports the font really in use, whereas QFont::family gives the requested
        // name. If the font is not installed and another stands in for it, this check fails.
        QCOMPARE(QFontInfo(window->font()).family(), QStringLiteral("WenQuanYi Micro Hei"));

        // A fixed frame of 761 x 383 units with a minimise box and its own task-bar button.
        const QSize client = PixelsOf(QRect(0, 0, 761, 383), BaseUnitsOf(window->font())).size();
        QCOMPARE(window->size(), client);
        QCOMPARE(window->minimumSize(), client);
        // Minimum, maximum and current size are the same, so the frame cannot be dragged to
        // another size.
        QCOMPARE(window->maximumSize(), client);
        const Qt::WindowFlags flags = window->windowFlags();
        // A plain window and not Qt::Dialog, although it is modal and run as a dialog.
        QCOMPARE(window->windowType(), Qt::Window);
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(flags & Qt::WindowCloseButtonHint);
        QVERIFY(flags & Qt::WindowSystemMenuHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
        QVERIFY(window->isModal());

        // Centred on the screen (give or take the frame of the window system).
        const QPoint offCentre = window->frameGeometry().center() - window->screen()->availableGeometry().center();
        QVERIFY2(qAbs(offCentre.x()) <= 4 && qAbs(offCentre.y()) <= 4,
                 qPrintable(QStringLiteral("%1,%2 from the screen's centre").arg(offCentre.x()).arg(offCentre.y())));

        // The application icon in its three sizes.
        const QList<QSize> sizes = window->windowIcon().availableSizes();
        // Asks only that these sizes are present; the icon may hold others as well.
        for (int side : {16, 32, 48})
            QVERIFY(sizes.contains(QSize(side, side)));

        // Start-up state: prompts shown, JSON chosen among exactly two formats, no lines.
        auto *check = qobject_cast<QCheckBox *>(FindControl(window, IDC_CHECK_SHOW_PROMPT));
        QVERIFY(check && check->isChecked());
        auto *combo = qobject_cast<QComboBox *>(FindControl(window, IDC_COMBO_EXPORT_TYPE));
        // Not editable, so the operator can pick one of the two entries but not type a third.
        QVERIFY(combo && !combo->isEditable());
        QCOMPARE(combo->count(), 2);
        QCOMPARE(combo->itemText(0), QString::fromUtf8(u8"json格式"));
        QCOMPARE(combo->itemText(1), QString::fromUtf8(u8"XML格式"));
        QCOMPARE(combo->currentIndex(), 0);
        QCOMPARE(movratest::EventListView(dlg)->model()->rowCount(), 0);
    };
    run.Run();
}

void MainWindowTest::tabVisitsTheControlsInTemplateOrder()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        QVERIFY(Activate(window));
        // Begins with the control that has the focus on opening, so the list also checks where the
        // focus starts.
        QList<int> visited{movra::ControlIdOf(QApplication::focusWidget())};
        for (int i = 0; i < 6; ++i) {
            PressKey(window, Qt::Key_Tab);
            visited << movra::ControlIdOf(QApplication::focusWidget());
        }
        // Six tab stops and six presses: the last press has to wrap from the combo box 1022 back
        // to the edit 1000. The labels are skipped. The extra parentheses keep the macro from
        // splitting the list at its commas.
        QCOMPARE(visited, (QList<int>{1000, 1001, 1002, 1004, 1005, 1022, 1000}));
    };
    run.Run();
}

void MainWindowTest::eventListKeepsArrivalOrderAndOneSelection()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        // An order that no sorting would give. Newest first, the rows must read m1, m3, m2, while
        // a sorted list would read m1, m2, m3 or the reverse.
        for (const char *message : {R"({"message":"m2"})", R"({"message":"m3"})", R"({"message":"m1"})"})
            QVERIFY(movratest::DeliverAndShow(dlg, message));
        QListView *list = movratest::EventListView(dlg);
        QAbstractItemModel *model = list->model();
        // Newest at the top, never sorted.
        QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral(R"({"message":"m1"})"));
        QCOMPARE(model->index(1, 0).data().toString(), QStringLiteral(R"({"message":"m3"})"));
        QCOMPARE(model->index(2, 0).data().toString(), QStringLiteral(R"({"message":"m2"})"));

        // A second line picked with Ctrl or Shift replaces the first.
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(model->index(0, 0)).center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier,
                          list->visualRect(model->index(2, 0)).center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          list->visualRect(model->index(1, 0)).center());
        QCOMPARE(list->selectionModel()->selectedRows().size(), 1);
        // The list box object must report the same row as the view's selection model, since the
        // dialog's code works with that object.
        QCOMPARE(dlg.m_pListEvents->GetCurSel(), 1);
    };
    run.Run();
}

void MainWindowTest::wideLineIsCutOffNotScrolled()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        const std::string wide = R"({"message":"wide","detail":")" + std::string(3000, 'w') + R"("})";
        QVERIFY(movratest::DeliverAndShow(dlg, wide));
        QListView *list = movratest::EventListView(dlg);
        QVERIFY(Activate(dlg.Window()));
        list->setFocus();
        dlg.m_pListEvents->SetCurSel(0);
        // Keys that could move a view sideways if it had anywhere to go.
        for (Qt::Key key : {Qt::Key_End, Qt::Key_Right, Qt::Key_Right, Qt::Key_Home})
            QTest::keyClick(list, key);
        // Bringing an item into view can also scroll horizontally, so it is tried as well.
        list->scrollTo(list->model()->index(0, 0));
        QVERIFY(!list->horizontalScrollBar()->isVisible());
        QCOMPARE(list->horizontalScrollBar()->value(), 0);
        // A hidden bar could still have a range and be scrolled by the program; a maximum of 0
        // shows that there is none.
        QCOMPARE(list->horizontalScrollBar()->maximum(), 0);
        // One line does not fill the list, so the vertical bar is shown without being needed.
        QVERIFY(list->verticalScrollBar()->isVisible());
    };
    run.Run();
}

// The lines the chain forwards as alarms have their own colour; every line's text is
// exactly what the host sent.
void MainWindowTest::alarmLinesStandOutWithTheirTextUnchanged()
{
    // The same text in two forms: the bytes to deliver and the UTF-16 text expected in the list.
    // The word "alarm" occurs in three of the lines, but it marks an alarm only as the value of
    // message, in JSON or in XML.
    const struct {
        const char *text; // GBK, as the host sends it
        const char16_t *shown;
        bool alarm;
    } lines[] = {
        {R"({"message":"heartbeat","connect":1})", uR"({"message":"heartbeat","connect":1})", false},
        {R"({"message":"alarm","connect":1,"eventflag":1,"partcode":2,"guardcode":6,"eventname":"防区报警"})",
         uR"({"message":"alarm","connect":1,"eventflag":1,"partcode":2,"guardcode":6,"eventname":"防区报警"})", true},
        // A device-information reply whose zone is named "alarm" is not an alarm.
        {R"({"message":"设备信息","connect":1,"基本分区":[{"areaNo":"2","areaName":"alarm","防区":[]}]})",
         uR"({"message":"设备信息","connect":1,"基本分区":[{"areaNo":"2","areaName":"alarm","防区":[]}]})", false},
        {R"(<?xml version="1.0" encoding="GBK"?><root><message>alarm</message><connect>1</connect></root>)",
         uR"(<?xml version="1.0" encoding="GBK"?><root><message>alarm</message><connect>1</connect></root>)", true},
        {R"({"message":"status","area":2,"state":"布防"})", uR"({"message":"status","area":2,"state":"布防"})", false},
    };
    MainDialogRun run;
    run.steps = [&lines](CMovraClientDemoDlg &dlg) {
        for (const auto &line : lines)
            QVERIFY(movratest::DeliverAndShow(dlg, line.text));
        QAbstractItemModel *model = movratest::EventListView(dlg)->model();
        const int count = static_cast<int>(std::size(lines));
        // The array is in sending order and the rows run the other way. With five lines, row 0
        // shows lines[4] and row 3 shows lines[1], the JSON alarm.
        for (int i = 0; i < count; ++i) {
            const auto &line = lines[count - 1 - i]; // newest at the top
            const QModelIndex row = model->index(i, 0);
            QCOMPARE(row.data().toString(), QString::fromUtf16(line.shown));
            // An invalid value means that the model names no colour and the view uses its normal
            // one.
            const QVariant colour = row.data(Qt::ForegroundRole);
            if (line.alarm)
                QCOMPARE(colour.value<QColor>(), QColor(movra::EventListModel::kAlarmColour));
            else
                QVERIFY2(!colour.isValid(), qPrintable(row.data().toString()));
        }
        // And the list paints them so: an alarm row has red text, no other row has any.
        QListView *view = movratest::EventListView(dlg);
        view->doItemsLayout(); // the view lays its rows out late; paint them now
        const QImage painted = view->viewport()->grab().toImage();
        for (int i = 0; i < count; ++i) {
            // Cut to the image, because a row can reach beyond the visible part and pixelColor
            // needs a point inside.
            const QRect rowRect = view->visualRect(model->index(i, 0)) & painted.rect();
            bool red = false;
            for (int y = rowRect.top(); y <= rowRect.bottom() && !red; ++y) {
                for (int x = rowRect.left(); x <= rowRect.right() && !red; ++x) {
                    const QColor pixel = painted.pixelColor(x, y);
                    // Red must exceed green and blue by more than 64 each. Pure red (255, 0, 0)
                    // passes and so do fairly strong blends at the edges of letters, while black,
                    // white and grey have equal parts and fail. The loops stop at the first such
                    // pixel.
                    red = pixel.red() - pixel.green() > 0x40 && pixel.red() - pixel.blue() > 0x40;
                }
            }
            QCOMPARE(red, lines[count - 1 - i].alarm);
        }
        // The viewer gets the alarm's bytes as they came.
        char buffer[256] = {};
        // count - 2 is row 3, where lines[1] is. GetText is expected to return the number of bytes
        // without the terminating zero, and the text fits well within the 256 bytes.
        QCOMPARE(dlg.m_pListEvents->GetText(count - 2, buffer, sizeof buffer), static_cast<int>(std::strlen(lines[1].text)));
        QCOMPARE(std::string(buffer), std::string(lines[1].text));
    };
    run.Run();
}

// startupTypes holds the set_export_type calls that start-up itself makes: one with 1 after a
// successful connect, none after a failed one.
void MainWindowTest::exportTypeFollowsTheOperatorsChoice_data()
{
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QList<int>>("startupTypes");

    QTest::newRow("connected") << true << QList<int>{1};
    QTest::newRow("after a failed connect") << false << QList<int>{};
}

void MainWindowTest::exportTypeFollowsTheOperatorsChoice()
{
    QFETCH(bool, connects);
    QFETCH(QList<int>, startupTypes);

    // Goes through the recorded calls afresh on every use and collects their first argument, so
    // the result grows as the operator chooses.
    auto exportTypes = []() {
        QList<int> types;
        for (const movratest::ClientCall &call : CallsNamed("set_export_type"))
            types << call.args.at(0);
        return types;
    };

    MainDialogRun run;
    run.connects = connects;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        auto *combo = qobject_cast<QComboBox *>(FindControl(dlg.Window(), IDC_COMBO_EXPORT_TYPE));
        QVERIFY(combo);
        QCOMPARE(combo->currentText(), QString::fromUtf8(u8"json格式"));
        // Selecting at start-up is no operator's choice: only start-up's own call.
        QCOMPARE(exportTypes(), startupTypes);

        QVERIFY(Activate(dlg.Window()));
        combo->setFocus();
        QTest::keyClick(combo, Qt::Key_Down);
        QCOMPARE(combo->currentText(), QString::fromUtf8(u8"XML格式"));
        // The new choice adds one call, with 2 for XML: the list is 1, 2 when connected and just 2
        // after a failed connect. The operator's choice is thus passed on even without a
        // connection.
        QCOMPARE(exportTypes(), startupTypes + QList<int>{2});
        QTest::keyClick(combo, Qt::Key_Up);
        QCOMPARE(combo->currentText(), QString::fromUtf8(u8"json格式"));
        // Going back adds a call with 1 and takes none away, giving 1, 2, 1 or 2, 1. The round
        // brackets keep the comma inside one macro argument.
        QCOMPARE(exportTypes(), startupTypes + QList<int>({2, 1}));
    };
    run.Run();
}

// The last row repeats the close box with a failed connect, since the shutdown calls are expected
// then too.
void MainWindowTest::endingRunsTheShutdownOnce_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("result");

    QTest::newRow("Esc in an edit") << "esc" << true << int(movra::IDCANCEL);
    QTest::newRow("Enter in an edit") << "enter" << true << int(movra::IDOK);
    QTest::newRow("Enter in the event list") << "enter in list" << true << int(movra::IDOK);
    QTest::newRow("close box") << "close box" << true << int(movra::IDCANCEL);
    QTest::newRow("system menu Close") << "system menu" << true << int(movra::IDCANCEL);
    QTest::newRow("close box after a failed connect") << "close box" << false << int(movra::IDCANCEL);
}

void MainWindowTest::endingRunsTheShutdownOnce()
{
    QFETCH(QString, how);
    QFETCH(bool, connects);
    QFETCH(int, result);

    // Shutdown writes nothing: the start log stays as start-up left it.
    auto startLogIn = [](const std::filesystem::path &dir) {
        for (const auto &entry : std::filesystem::directory_iterator(dir))
            if (entry.path().filename().string().rfind("start_", 0) == 0)
                return movratest::ReadFileBytes(entry.path());
        return std::string();
    };
    std::string startLogBeforeEnd;

    MainDialogRun run;
    run.connects = connects;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        QVERIFY(Activate(window));
        startLogBeforeEnd = startLogIn(std::filesystem::current_path());
        // Without this check a missing log would go unnoticed: two empty strings would compare
        // equal after the end.
        QVERIFY(!startLogBeforeEnd.empty());
        // Makes sure that the disconnect found later belongs to the ending and was not already the
        // last call here.
        QVERIFY(FakeClient::Instance().CallNames().back() != "disconnect");
        if (how == QLatin1String("esc")) {
            PressKey(window, Qt::Key_Escape);
        } else if (how == QLatin1String("enter")) {
            PressKey(window, Qt::Key_Return);
        } else if (how == QLatin1String("enter in list")) {
            // The list needs a selected line with the focus on it, to show that Enter ends the
            // dialog from there as well and does not open the viewer.
            QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status"})"));
            movratest::EventListView(dlg)->setFocus();
            dlg.m_pListEvents->SetCurSel(0);
            PressKey(window, Qt::Key_Return);
        } else if (how == QLatin1String("close box")) {
            window->close();
        } else if (how == QLatin1String("system menu")) {
            // Alt+Space is the usual key for a window's system menu; the entry is then picked by
            // its command and confirmed with Enter, as from the keyboard.
            PressKey(window, Qt::Key_Space, Qt::AltModifier);
            QMenu *menu = OpenPopup();
            QVERIFY(menu);
            QCOMPARE(menu->objectName(), QStringLiteral("systemMenu"));
            QAction *close = ActionWithCommand(menu, movra::SC_CLOSE);
            QVERIFY(close);
            menu->setActiveAction(close);
            QTest::keyClick(menu, Qt::Key_Return);
        }
        // Each way out has to take effect at once, before the steps return, because a dialog left
        // open would be closed by the run and hide the failure.
        QVERIFY(!dlg.IsRunning());
    };
    // Runs after the modal loop has ended but while the dialog object still exists, so the calls
    // seen here come from the ending and not from its destructor.
    run.afterEnd = [&](const movratest::TempDir &dir) {
        const std::vector<std::string> names = FakeClient::Instance().CallNames();
        QVERIFY(names.size() >= 2);
        // The order matters as well as the number: disconnect comes second to last and uninit
        // last, with nothing after them.
        QCOMPARE(names[names.size() - 2], std::string("disconnect"));
        QCOMPARE(names.back(), std::string("uninit"));
        QCOMPARE(std::count(names.begin(), names.end(), "disconnect"), 1);
        QCOMPARE(std::count(names.begin(), names.end(), "uninit"), 1);
        QCOMPARE(startLogIn(dir.path()), startLogBeforeEnd);
    };
    // Run returns the dialog's result, which must match the way it was ended: IDOK for Enter,
    // IDCANCEL for the others.
    QCOMPARE(run.Run(), result);
}

// Looks at the menu twice, first as the dialog's own item list and then as the popup on screen,
// before opening the About box from it.
void MainWindowTest::aboutBoxFromTheSystemMenu()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QWidget *window = dlg.Window();
        const std::vector<movra::CMenu::Item> &items = dlg.GetSystemMenu(false)->Items();
        QVERIFY(items.size() >= 2);
        // The entry is added at the end behind a separator, so both are looked up from the back,
        // whatever items come before them.
        QVERIFY(items[items.size() - 2].flags & movra::CMenu::MF_SEPARATOR);
        QCOMPARE(items.back().command, 0x0010u);
        QCOMPARE(items.back().text, std::string("关于 MovraClientDemo(&A)..."));

        // Right-click on the window's background opens the system menu.
        QVERIFY(Activate(window));
        // Half way across and 4 pixels above the bottom edge. The event list ends at 21 + 290 =
        // 311 of the 383 units, so this strip is free; the next check confirms that no control
        // lies there.
        const QPoint background(window->width() / 2, window->height() - 4);
        QVERIFY(window->childAt(background) == nullptr);
        // Sent as an event of its own, with the position in window and in screen coordinates,
        // since a simulated right click need not produce a context menu event.
        QContextMenuEvent request(QContextMenuEvent::Mouse, background, window->mapToGlobal(background));
        QApplication::sendEvent(window, &request);
        QMenu *menu = OpenPopup();
        QVERIFY(menu);
        const QList<QAction *> actions = menu->actions();
        QVERIFY(actions.size() >= 2);
        QVERIFY(actions[actions.size() - 2]->isSeparator());
        QCOMPARE(actions.back()->text(), QString::fromUtf8(u8"关于 MovraClientDemo(&A)..."));

        // Kept, together with the number of library calls, to show at the end that the About box
        // changed neither.
        const QString editBefore = qobject_cast<QLineEdit *>(FindControl(window, IDC_EDIT_IP))->text();
        const size_t callsBefore = FakeClient::Instance().Calls().size();
        QString aboutTitle;
        bool aboutModal = false;
        // Set up before the key that opens the box. The main dialog is modal too, so the condition
        // accepts any modal window except that one.
        movratest::ModalDriver about([window](QWidget *modal) { return modal != window; },
                                     [&](QWidget *modal) {
                                         aboutTitle = modal->windowTitle();
                                         aboutModal = modal->isModal();
                                         QTest::keyClick(modal, Qt::Key_Return); // its default button
                                         QVERIFY(!modal->isVisible());
                                     });
        // The A comes from (&A) in the entry's text, so this fails if the mnemonic is lost or
        // leads to another item.
        QTest::keyClick(menu, Qt::Key_A); // the item's mnemonic
        QVERIFY(about.Done());
        QCOMPARE(aboutTitle, QString::fromUtf8(u8"关于 MovraClientDemo"));
        QVERIFY(aboutModal);

        // Back to the main window as it was.
        QVERIFY(dlg.IsRunning());
        QVERIFY(window->isVisible());
        // The main dialog has to be the active modal window again, or it would not accept input.
        QCOMPARE(QApplication::activeModalWidget(), window);
        QCOMPARE(qobject_cast<QLineEdit *>(FindControl(window, IDC_EDIT_IP))->text(), editBefore);
        QCOMPARE(FakeClient::Instance().Calls().size(), callsBefore);
    };
    run.Run();
}

// The expected offsets fit (client - icon + 1) / 2 with integer division. For 100 and 32 that is
// 69 / 2 = 34. Negative values are cut toward zero: 10 and 32 give -21 / 2 = -10 where rounding
// down would give -11, and 0 and 32 give -31 / 2 = -15 and not -16.
void MainWindowTest::minimisedIconIsCentred_data()
{
    QTest::addColumn<int>("client");
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("offset");

    QTest::newRow("room to spare, odd remainder") << 100 << 32 << 34;
    QTest::newRow("one pixel more than the icon") << 33 << 32 << 1;
    QTest::newRow("exactly the icon") << 32 << 32 << 0;
    QTest::newRow("one pixel less") << 31 << 32 << 0;
    QTest::newRow("far too small rounds toward zero") << 10 << 32 << -10;
    QTest::newRow("no client area") << 0 << 32 << -15;
}

// Tests the calculation alone, without opening a dialog, so sizes can be tried that a real window
// would hardly take.
void MainWindowTest::minimisedIconIsCentred()
{
    QFETCH(int, client);
    QFETCH(int, icon);
    QFETCH(int, offset);
    QCOMPARE(movra::CenteredIconOffset(client, icon), offset);
}

// Provides main and the QApplication that the widgets need. The include after it brings in the
// meta-object code for the class declared in this .cpp file.
QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
