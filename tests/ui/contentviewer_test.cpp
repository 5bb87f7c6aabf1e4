// The content viewer: a double-clicked line shown whole, exactly as received and
// as plain text, through the main dialog's content buffer; the viewer's window and
// the ways it closes.
#include <QtTest>

#include <cstring>

#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "dialogunits.h"
#include "maindialogrun.h"
#include "modaldriver.h"
#include "ui/dlgshowtext.h"

using movra::CMovraClientDemoDlg;
using movra::FindControl;
using movra::kShowTextBufferSize;
using movratest::FakeClient;
using movratest::MainDialogRun;
using movratest::ModalDriver;

namespace {

// ViewLine gives this class name to ModalNamed, so its driver acts on the viewer and not on the
// main dialog, which is a modal window too.
const QString kViewer = QString::fromLatin1(movra::CDlgShowText::kClassName);

// Null when the viewer has no control with this ID or the control is not a QPlainTextEdit, since
// qobject_cast passes a null through.
QPlainTextEdit *TextAreaOf(QWidget *viewer)
{
    return qobject_cast<QPlainTextEdit *>(FindControl(viewer, IDC_EDIT_SHOWTEXT));
}

// Opens the viewer with a double click on a line, as the operator does; false
// when no viewer opened. What it shows goes to shown, alsoDo runs while it is open
// and is the active window.
bool ViewLine(CMovraClientDemoDlg &dlg, int row, QString *shown, const std::function<void(QWidget *)> &alsoDo = {})
{
    // The driver has to exist before the clicks below, because the viewer opens while they are
    // being handled. A check that fails in this callback returns from the callback alone: the test
    // is marked as failed, but ViewLine carries on.
    ModalDriver viewer(movratest::ModalNamed(kViewer), [&](QWidget *window) {
        // Keys and focus go to the application's active window. qWaitForWindowActive
        // would not do: Qt counts a window active while its owner (the main window)
        // still is, which a slow build shows.
        QTRY_VERIFY2(QApplication::activeWindow() == window, "the viewer never became the active window");
        // Read before alsoDo runs, so shown holds the text as the viewer opened, whatever alsoDo
        // changes later. Callers that don't need the text pass null.
        if (QPlainTextEdit *text = TextAreaOf(window); text && shown)
            *shown = text->toPlainText();
        // The default argument is an empty std::function, which tests false here; calling it would
        // throw.
        if (alsoDo)
            alsoDo(window);
    });
    QListView *list = movratest::EventListView(dlg);
    // Only the height comes from the row. A line can be many times wider than the list, and the
    // middle of its rectangle would then lie outside the viewport, while x = 20 stays inside it.
    const QPoint where(20, list->visualRect(list->model()->index(row, 0)).center().y());
    // A double click is a click, then the second press that the system reports as double.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, where);
    // Ends the second press, so the list is not left believing that the button is still down.
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, where);
    return viewer.Done();
}

using movratest::BaseUnitsOf;
using movratest::PixelsOf;

} // namespace

// Checks what the viewer shows against two other places that hold the line: the list's model,
// which has the decoded text, and the dialog's m_pszShowText, which has the raw bytes. Each test
// puts its body in MainDialogRun::steps and then calls Run, so the body runs inside a live main
// dialog. There a line must be listed before ViewLine can double-click it, and row 0 is the newest
// line. Checks on an open viewer go into ViewLine's callback. A function ending in _data supplies
// the rows for the test of the same name.
class ContentViewerTest : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and each data row. The fake client is one shared
    // instance, so calls recorded by an earlier test would otherwise still be there.
    void init() { FakeClient::Instance().Reset(); }

    void showsTheLineExactlyAndLiterally_data();
    void showsTheLineExactlyAndLiterally();
    void withoutSelectionNothingOpens();
    void shortLineAfterLongShowsOnlyTheShort();
    void laterMessagesDoNotChangeAnOpenViewer();
    void lineTooLongForTheBufferIsCut();
    void viewerWindow();
    void enterInTheTextAreaStartsANewLine();
    void closingReturnsToTheMainWindow_data();
    void closingReturnsToTheMainWindow();
};

// Each message is written twice, as a narrow literal and as a u8 or UTF-16 one. The narrow
// literals are GBK only when the compiler's execution character set is GBK. The two forms differ
// in length: 布防 takes 4 bytes in GBK and 6 in UTF-8, so a buffer that had been re-encoded would
// not match the message.
void ContentViewerTest::showsTheLineExactlyAndLiterally_data()
{
    QTest::addColumn<QByteArray>("message"); // GBK, as the library delivers it
    QTest::addColumn<QString>("shown");

    QTest::newRow("JSON with Chinese")
        << QByteArray(R"({"message":"status","connect":3,"state":"布防","area":"仓库"})")
        << QString::fromUtf8(u8R"({"message":"status","connect":3,"state":"布防","area":"仓库"})");
    // Were this taken for markup, toPlainText would return the words without their tags and the
    // comparison would fail.
    QTest::newRow("looks like rich text")
        << QByteArray(R"(<b>粗体</b><i>斜体</i><img src="x.png"><font color=red>红</font>)")
        << QString::fromUtf8(u8R"(<b>粗体</b><i>斜体</i><img src="x.png"><font color=red>红</font>)");
    // Entities are a second trap: read as HTML, &amp; would come back as a bare & and &lt; as <.
    QTest::newRow("looks like HTML with entities")
        << QByteArray("<html><body><table><tr><td>1</td></tr></table>&nbsp;&amp;&lt;</body></html>")
        << QStringLiteral("<html><body><table><tr><td>1</td></tr></table>&nbsp;&amp;&lt;</body></html>");
    QTest::newRow("XML message")
        << QByteArray(R"(<?xml version="1.0" encoding="GBK"?><message><connect>3</connect><type>状态</type></message>)")
        << QString::fromUtf8(
               u8R"(<?xml version="1.0" encoding="GBK"?><message><connect>3</connect><type>状态</type></message>)");
    // 30 characters before the filler, 4000 of filler and 2 after it make 4032. All are ASCII, so
    // the bytes and the decoded text have the same length.
    QTest::newRow("several times wider than the list")
        << QByteArray(R"({"message":"status","detail":")") + QByteArray(4000, 'x') + QByteArray(R"("})")
        << QStringLiteral(R"({"message":"status","detail":")") + QString(4000, QLatin1Char('x')) + QStringLiteral(R"("})");
}

void ContentViewerTest::showsTheLineExactlyAndLiterally()
{
    QFETCH(QByteArray, message);
    QFETCH(QString, shown);

    MainDialogRun run;
    // Capturing by reference is fine here, because Run returns before the locals of this function
    // go away.
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, message.toStdString()));
        // The list shows the decoded text, and offers no tooltip that could take
        // it for rich text.
        const QModelIndex line = movratest::EventListView(dlg)->model()->index(0, 0);
        QCOMPARE(line.data().toString(), shown);
        QVERIFY(!line.data(Qt::ToolTipRole).isValid());

        QByteArray handedOver;
        QString viewed;
        QVERIFY(ViewLine(dlg, 0, &viewed, [&](QWidget *) {
            // Copied while the viewer is open, up to the first zero byte, so the bytes are those
            // handed over for this very viewing.
            handedOver = QByteArray(dlg.m_pszShowText, static_cast<int>(std::strlen(dlg.m_pszShowText)));
        }));
        QCOMPARE(viewed, shown);
        QCOMPARE(handedOver, message); // the exact bytes, not a re-encoding
    };
    run.Run();
}

void ContentViewerTest::withoutSelectionNothingOpens()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status"})"));
        // -1 clears the selection, which leaves the list with a line in it but none chosen.
        dlg.m_pListEvents->SetCurSel(-1);
        QCOMPARE(dlg.m_pListEvents->GetCurSel(), -1);
        // A marker that the message does not contain: if the handler copied anything to the start
        // of the buffer, the comparison below would show it. The command is then sent straight to
        // the dialog, since a real double click on a line would select that line first.
        std::memset(dlg.m_pszShowText, 'Z', 64);

        // The notification a double click sends; returns at once, as no window opens.
        QVERIFY(dlg.OnCommand(IDC_LIST_EVENTS, movra::LBN_DBLCLK));
        // The main dialog is modal itself, so it is the expected answer here; an open viewer would
        // have taken its place.
        QCOMPARE(QApplication::activeModalWidget(), dlg.Window());
        QCOMPARE(QByteArray(dlg.m_pszShowText, 64), QByteArray(64, 'Z'));
    };
    run.Run();
}

void ContentViewerTest::shortLineAfterLongShowsOnlyTheShort()
{
    const std::string longLine = R"({"message":"status","detail":")" + std::string(2000, 'L') + R"("})";
    const std::string shortLine = R"({"message":"s"})";

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, longLine));
        QVERIFY(movratest::DeliverAndShow(dlg, shortLine));
        QString viewed;
        // The newest line is at the top, so the long one, delivered first, is now in row 1.
        QVERIFY(ViewLine(dlg, 1, &viewed));
        QCOMPARE(viewed, QString::fromStdString(longLine));
        QVERIFY(ViewLine(dlg, 0, &viewed));
        QCOMPARE(viewed, QString::fromStdString(shortLine));
        // Nothing of the long line is left behind the short one's zero.
        const std::string rest(dlg.m_pszShowText + shortLine.size(), longLine.size() + 1 - shortLine.size());
        // The long line has 2032 bytes and the short one 15. The range starts at offset 15, the
        // short line's own terminator, and runs for 2032 + 1 - 15 = 2018 bytes, up to and
        // including the place of the long line's terminator.
        QCOMPARE(rest, std::string(rest.size(), '\0'));
    };
    run.Run();
}

void ContentViewerTest::laterMessagesDoNotChangeAnOpenViewer()
{
    const std::string opened = R"({"message":"status","connect":1,"state":"opened"})";

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, opened));
        QListView *list = movratest::EventListView(dlg);
        QString before;
        QString after;
        QVERIFY(ViewLine(dlg, 0, &before, [&](QWidget *viewer) {
            QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status","state":"newer"})"));
            // The new line has taken row 0, so the viewer's line has moved to row 1 while it is
            // being shown. A viewer tied to the row number would now show the wrong text.
            QCOMPARE(list->model()->index(0, 0).data().toString(), QStringLiteral(R"({"message":"status","state":"newer"})"));
            // Past 1024 lines the next message empties the list, viewer open or not.
            for (int i = 0; i < 1024; ++i)
                dlg.m_pListEvents->InsertString(0, R"({"message":"filler"})");
            // Delivered without DeliverAndShow, which waits for one row more than before. Here the
            // count drops from 1026 to 1, so that wait would time out.
            FakeClient::Instance().Deliver(R"({"message":"status","state":"after emptying"})");
            QTRY_COMPARE(list->model()->rowCount(), 1);
            after = TextAreaOf(viewer)->toPlainText();
            // The buffer is checked as well as the window: neither the new lines nor the emptying
            // may write to it.
            QCOMPARE(QByteArray(dlg.m_pszShowText), QByteArray::fromStdString(opened));
        }));
        QCOMPARE(before, QString::fromStdString(opened));
        // If the callback stopped early, after is still empty and this fails as well.
        QCOMPARE(after, before);
    };
    run.Run();
}

void ContentViewerTest::lineTooLongForTheBufferIsCut()
{
    std::string huge(5 * 1000 * 1000, 'h');
    huge.front() = '{';
    const std::string tail = "END";
    // Overwrites the last three bytes, so the length stays at 5,000,000 while both ends differ
    // from the filler.
    huge.replace(huge.size() - tail.size(), tail.size(), tail);

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        // Put straight into the list box, without passing through the fake client.
        dlg.m_pListEvents->InsertString(0, huge.c_str());
        QTRY_COMPARE(movratest::EventListView(dlg)->model()->rowCount(), 1);
        int shownLength = -1;
        // No text is asked for, which spares a copy of millions of characters. The document counts
        // its closing paragraph separator too, so "abc" would count as 4; hence the - 1.
        QVERIFY(ViewLine(dlg, 0, nullptr,
                         [&](QWidget *viewer) { shownLength = TextAreaOf(viewer)->document()->characterCount() - 1; }));
        const std::size_t kept = kShowTextBufferSize - 1;
        QCOMPARE(std::memcmp(dlg.m_pszShowText, huge.data(), kept), 0);
        QCOMPARE(dlg.m_pszShowText[kept], '\0');
        // Bytes and characters can be compared because the line is pure ASCII. One byte of the
        // buffer is kept for the terminating zero.
        QCOMPARE(shownLength, int(kept));
    };
    run.Run();
}

void ContentViewerTest::viewerWindow()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status"})"));
        QWidget *main = dlg.Window();
        QVERIFY(ViewLine(dlg, 0, nullptr, [&](QWidget *viewer) {
            QCOMPARE(viewer->windowTitle(), QString::fromUtf8(u8"查看内容"));
            // The font matters for every size below: dialog units are converted with the viewer's
            // own font, not with the main window's 9 point one.
            QCOMPARE(viewer->font().pointSize(), 8);
            QVERIFY(viewer->isModal());
            QCOMPARE(viewer->windowType(), Qt::Dialog);
            QVERIFY(!(viewer->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

            const QSize base = BaseUnitsOf(viewer->font());
            // With base units of 8 x 16, for example, 719 x 339 units give 719 * 8 / 4 = 1438 by
            // 339 * 16 / 8 = 678 pixels.
            const QSize client = PixelsOf(QRect(0, 0, 719, 339), base).size();
            QCOMPARE(viewer->size(), client);
            QCOMPARE(viewer->minimumSize(), client);
            // Equal minimum and maximum sizes are what keep the window from being resized.
            QCOMPARE(viewer->maximumSize(), client);
            // Centred over the main window (give or take the frame of the window system).
            const QPoint offCentre = viewer->frameGeometry().center() - main->frameGeometry().center();
            QVERIFY2(qAbs(offCentre.x()) <= 4 && qAbs(offCentre.y()) <= 4,
                     qPrintable(QStringLiteral("%1,%2 from the main window's centre").arg(offCentre.x()).arg(offCentre.y())));

            auto *close = qobject_cast<QPushButton *>(FindControl(viewer, movra::IDOK));
            auto *cancel = qobject_cast<QPushButton *>(FindControl(viewer, movra::IDCANCEL));
            QPlainTextEdit *text = TextAreaOf(viewer);
            QVERIFY(close && cancel && text);
            QCOMPARE(close->text(), QString::fromUtf8(u8"关闭"));
            QVERIFY(close->isDefault());
            // The focus starts on the button, not in the text, so Enter closes a viewer that has
            // just opened.
            QVERIFY(close->hasFocus());
            QCOMPARE(close->geometry(), PixelsOf(QRect(662, 318, 50, 14), base));
            // The Cancel button exists but stays hidden, so its ID can be found while the operator
            // sees a single button.
            QVERIFY(!cancel->isVisible());
            // In units the text ends at 7 + 705 = 712, the same right edge as the button's 662 +
            // 50, and its bottom at 316 is 2 units above the button.
            QCOMPARE(text->geometry(), PixelsOf(QRect(7, 7, 705, 309), base));
            // Long lines wrap; no sideways scrolling; the text can be edited.
            QCOMPARE(text->lineWrapMode(), QPlainTextEdit::WidgetWidth);
            QCOMPARE(text->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
            // The message fills one short line, so the bar is there even with nothing to scroll.
            QVERIFY(text->verticalScrollBar()->isVisible());
            QVERIFY(!text->isReadOnly());
        }));
    };
    run.Run();
}

void ContentViewerTest::enterInTheTextAreaStartsANewLine()
{
    const std::string message = R"({"message":"status"})";

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, message));
        QVERIFY(ViewLine(dlg, 0, nullptr, [&](QWidget *viewer) {
            QPlainTextEdit *text = TextAreaOf(viewer);
            text->setFocus();
            text->moveCursor(QTextCursor::End);
            // The close button is the dialog's default, so this passes only if the text area takes
            // the key itself and does not let it reach the dialog.
            QTest::keyClick(text, Qt::Key_Return);
            QTest::keyClicks(text, "typed");
            QVERIFY(viewer->isVisible());
            QCOMPARE(text->toPlainText(), QString::fromStdString(message) + QStringLiteral("\ntyped"));
        }));
        // What was typed is gone; the listed line is as it was.
        QString viewed;
        // A second viewing of the same row, to show that the edit went neither into the list nor
        // into the next viewer.
        QVERIFY(ViewLine(dlg, 0, &viewed));
        QCOMPARE(viewed, QString::fromStdString(message));
    };
    run.Run();
}

// The result column separates the ways out: the close button gives IDOK, by mouse or by Enter,
// while Esc and the close box give IDCANCEL.
void ContentViewerTest::closingReturnsToTheMainWindow_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("result");

    QTest::newRow("close button") << "click" << int(movra::IDOK);
    QTest::newRow("Enter on the focused close button") << "enter" << int(movra::IDOK);
    QTest::newRow("Esc") << "esc" << int(movra::IDCANCEL);
    QTest::newRow("Esc in the text area") << "esc in text" << int(movra::IDCANCEL);
    QTest::newRow("close box") << "close box" << int(movra::IDCANCEL);
}

void ContentViewerTest::closingReturnsToTheMainWindow()
{
    QFETCH(QString, how);
    QFETCH(int, result);

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status"})"));
        // The number of library calls so far; the same number at the end shows that viewing and
        // closing asked nothing of the library.
        const size_t callsBefore = FakeClient::Instance().Calls().size();
        int viewerResult = -1;
        QVERIFY(ViewLine(dlg, 0, nullptr, [&](QWidget *viewer) {
            auto *window = qobject_cast<QDialog *>(viewer);
            if (how == QLatin1String("click"))
                QTest::mouseClick(FindControl(viewer, movra::IDOK), Qt::LeftButton);
            else if (how == QLatin1String("enter"))
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            else if (how == QLatin1String("esc"))
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            else if (how == QLatin1String("esc in text")) {
                // Moves the focus off the button first, so that Esc has to get from the text area
                // to the dialog.
                TextAreaOf(viewer)->setFocus();
                QTest::keyClick(TextAreaOf(viewer), Qt::Key_Escape);
            }
            else
                viewer->close();
            QVERIFY(!viewer->isVisible());
            // Read inside the callback, while the window object can still be used although it is
            // already hidden.
            viewerResult = window->result();
        }));
        QCOMPARE(viewerResult, result);
        // Closing the viewer must end the viewer's modal loop alone and leave the main dialog's
        // running.
        QVERIFY(dlg.IsRunning());
        QCOMPARE(QApplication::activeModalWidget(), dlg.Window());
        QCOMPARE(FakeClient::Instance().Calls().size(), callsBefore);
    };
    run.Run();
}

// Supplies main with a QApplication. The .moc file has to be included below because a class with
// Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(ContentViewerTest)
#include "contentviewer_test.moc"
