// Arming: the host's connection number from its JSON text, the number as typed,
// the arming type by the command's place in the menu, and the way the operator
// reaches the commands (the event list's context menu and a number prompt).
#include <QtTest>

#include <QContextMenuEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>

#include "maindialogrun.h"
#include "modaldriver.h"
#include "support/popupmenu.h"
#include "platform/codepage.h"
#include "ui/armingmenu.h"

using movra::CMovraClientDemoDlg;
using movratest::CallsNamed;
using movratest::ClientCall;
using movratest::FakeClient;
using movratest::MainDialogRun;
using movratest::ModalDriver;

Q_DECLARE_METATYPE(std::string)

namespace {

// operate_place calls as (connect, type, number) triples.
QList<QList<int>> ArmingCalls()
{
    QList<QList<int>> calls;
    for (const ClientCall &call : CallsNamed("operate_place"))
        calls << QList<int>(call.args.begin(), call.args.end());
    return calls;
}

std::string LongMessageWithConnect(int connect)
{
    return R"({"message":"status","connect":)" + std::to_string(connect) + R"(,"detail":")" + std::string(600, 'd') +
           R"("})";
}

// Right-clicks a line of the event list, as the operator does, and returns the menu.
QMenu *RightClickLine(CMovraClientDemoDlg &dlg, int row)
{
    QListView *list = movratest::EventListView(dlg);
    const QPoint where(20, list->visualRect(list->model()->index(row, 0)).center().y());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, where); // pick the line
    QContextMenuEvent request(QContextMenuEvent::Mouse, where, list->viewport()->mapToGlobal(where));
    QApplication::sendEvent(list->viewport(), &request);
    return movratest::OpenPopup();
}

} // namespace

class ArmingTest : public QObject {
    Q_OBJECT

private slots:
    void init() { FakeClient::Instance().Reset(); }

    void parseConnect_data();
    void parseConnect();
    void armCommand_data();
    void armCommand();
    void commandGivesItsArmingType_data();
    void commandGivesItsArmingType();
    void hostTextFromAListedMessage_data();
    void hostTextFromAListedMessage();
    void contextMenuOffersTheArmingCommands();
    void contextMenuRunsTheCommand_data();
    void contextMenuRunsTheCommand();
};

void ArmingTest::parseConnect_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("connect");

    QTest::newRow("connect 3") << QByteArray(R"({"message":"status","connect":3})") << 3;
    QTest::newRow("key in capitals") << QByteArray(R"({"CONNECT":7})") << 7;
    QTest::newRow("key partly in capitals") << QByteArray(R"({"Connect":2})") << 2;
    QTest::newRow("fraction is cut") << QByteArray(R"({"connect":3.9})") << 3;
    QTest::newRow("negative") << QByteArray(R"({"connect":-4})") << -4;
    QTest::newRow("JSON without connect") << QByteArray(R"({"message":"status"})") << -1;
    QTest::newRow("JSON that is no object") << QByteArray("[3]") << -1;
    // 淺 is 9C 5C: the host means the same whether it doubles the 5C or not.
    QTest::newRow("GBK trail byte 0x5C as it is") << QByteArray(R"({"connect":6,"name":"淺水区"})") << 6;
    QTest::newRow("GBK trail byte 0x5C doubled") << QByteArray(R"({"connect":6,"name":"淺\水区"})") << 6;
    QTest::newRow("not JSON") << QByteArray("host 3") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
}

void ArmingTest::parseConnect()
{
    QFETCH(QByteArray, text);
    QFETCH(int, connect);
    QCOMPARE(CMovraClientDemoDlg::ParseConnect(text.constData()), connect);
}

void ArmingTest::armCommand_data()
{
    QTest::addColumn<std::string>("host");
    QTest::addColumn<std::string>("number");
    QTest::addColumn<int>("command");
    QTest::addColumn<QList<QList<int>>>("calls");

    const QList<QList<int>> none;
    QTest::newRow("connect 3, number 12, forced arming")
        << std::string(R"({"message":"status","connect":3})") << std::string("12") << ID_ARM_FORCED
        << QList<QList<int>>{{3, 3, 12}};
    QTest::newRow("key in capitals") << std::string(R"({"CONNECT":5})") << std::string("8") << ID_ARM_AREA
                                     << QList<QList<int>>{{5, 1, 8}};
    QTest::newRow("digits then letters") << std::string(R"({"connect":3})") << std::string("12abc") << ID_ARM_ZONE
                                         << QList<QList<int>>{{3, 5, 12}};
    QTest::newRow("empty number") << std::string(R"({"connect":3})") << std::string("") << ID_ARM_ZONE
                                  << QList<QList<int>>{{3, 5, 0}};
    QTest::newRow("blanks and a sign") << std::string(R"({"connect":3})") << std::string("  -7") << ID_ARM_ZONE
                                       << QList<QList<int>>{{3, 5, -7}};
    QTest::newRow("connect 0") << std::string(R"({"connect":0})") << std::string("12") << ID_ARM_FORCED << none;
    QTest::newRow("negative connect") << std::string(R"({"connect":-2})") << std::string("12") << ID_ARM_FORCED << none;
    QTest::newRow("no connect") << std::string(R"({"message":"status"})") << std::string("12") << ID_ARM_FORCED << none;
    QTest::newRow("not JSON") << std::string("host 3") << std::string("12") << ID_ARM_FORCED << none;
    QTest::newRow("empty host") << std::string("") << std::string("12") << ID_ARM_FORCED << none;
    // Only 255 characters of the host text are read: a longer text is no JSON any more.
    QTest::newRow("host text longer than 255") << LongMessageWithConnect(3) << std::string("12") << ID_ARM_FORCED
                                               << none;
}

void ArmingTest::armCommand()
{
    QFETCH(std::string, host);
    QFETCH(std::string, number);
    QFETCH(int, command);
    QFETCH(QList<QList<int>>, calls);

    CMovraClientDemoDlg dlg;
    dlg.m_comboMachine.SetWindowText(host.c_str());
    dlg.m_editArmNumber.SetWindowText(number.c_str());
    QVERIFY(dlg.OnCommand(command, movra::BN_CLICKED));
    QCOMPARE(ArmingCalls(), calls);
}

void ArmingTest::commandGivesItsArmingType_data()
{
    QTest::addColumn<int>("command");
    QTest::addColumn<int>("type"); // 0: the command is not handled

    QTest::newRow("32772 arm area") << 32772 << 1;
    QTest::newRow("32776 perimeter arming") << 32776 << 2;
    QTest::newRow("32775 forced arming") << 32775 << 3;
    QTest::newRow("32778 forced perimeter arming") << 32778 << 4;
    QTest::newRow("32780 arm zone") << 32780 << 5;
    for (int unhandled = 32781; unhandled <= 32787; ++unhandled)
        QTest::addRow("%d of the unused menus", unhandled) << unhandled << 0;
}

void ArmingTest::commandGivesItsArmingType()
{
    QFETCH(int, command);
    QFETCH(int, type);

    CMovraClientDemoDlg dlg;
    dlg.m_comboMachine.SetWindowText(R"({"connect":9})");
    dlg.m_editArmNumber.SetWindowText("4");
    QCOMPARE(dlg.OnCommand(command, movra::BN_CLICKED), type != 0);
    const QList<QList<int>> expected = type ? QList<QList<int>>{{9, type, 4}} : QList<QList<int>>{};
    QCOMPARE(ArmingCalls(), expected);
}

void ArmingTest::hostTextFromAListedMessage_data()
{
    QTest::addColumn<std::string>("message");
    QTest::addColumn<std::string>("host");

    const std::string shortMessage = R"({"message":"status","connect":3,"state":"布防"})";
    QTest::newRow("short message as it is") << shortMessage << shortMessage;
    QTest::newRow("long message by its connect") << LongMessageWithConnect(4) << std::string(R"({"connect":4})");
    QTest::newRow("no connect") << std::string(R"({"message":"status"})") << std::string();
    QTest::newRow("connect 0") << std::string(R"({"connect":0})") << std::string();
    QTest::newRow("XML") << std::string("<message><connect>3</connect></message>") << std::string();
}

void ArmingTest::hostTextFromAListedMessage()
{
    QFETCH(std::string, message);
    QFETCH(std::string, host);
    QCOMPARE(movra::ArmingHostText(message), host);
}

void ArmingTest::contextMenuOffersTheArmingCommands()
{
    MainDialogRun run;
    run.steps = [](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status"})"));
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status","connect":3})"));
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));

        // On a message that names its host: menu 129's items, in its order, usable.
        QMenu *menu = RightClickLine(dlg, 0);
        QVERIFY(menu);
        QCOMPARE(menu->objectName(), QStringLiteral("armingMenu"));
        QCOMPARE(menu->title(), QStringLiteral("111"));
        QStringList texts;
        QList<int> commands;
        for (QAction *action : menu->actions()) {
            texts << action->text();
            commands << action->data().toInt();
            QVERIFY(action->isEnabled());
        }
        QCOMPARE(texts, QString::fromUtf8(u8"分区布防,周界布防,强制布防,强制周界布防,防区布防").split(QLatin1Char(',')));
        QCOMPARE(commands, (QList<int>{32772, 32776, 32775, 32778, 32780}));
        menu->close();

        // On a message without a host: nothing to arm.
        menu = RightClickLine(dlg, 1);
        QVERIFY(menu);
        for (QAction *action : menu->actions())
            QVERIFY(!action->isEnabled());
        menu->close();
        QVERIFY(ArmingCalls().isEmpty());
    };
    run.Run();
}

void ArmingTest::contextMenuRunsTheCommand_data()
{
    QTest::addColumn<std::string>("message");
    QTest::addColumn<int>("command");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<QList<QList<int>>>("calls");

    const std::string status = R"({"message":"status","connect":3,"state":"撤防"})";
    QTest::newRow("forced arming of area 12") << status << ID_ARM_FORCED << "12" << true << QList<QList<int>>{{3, 3, 12}};
    QTest::newRow("zone arming") << status << ID_ARM_ZONE << "7" << true << QList<QList<int>>{{3, 5, 7}};
    QTest::newRow("Esc at the number") << status << ID_ARM_FORCED << "12" << false << QList<QList<int>>{};
    QTest::newRow("long message") << LongMessageWithConnect(4) << ID_ARM_AREA << "2" << true
                                  << QList<QList<int>>{{4, 1, 2}};
}

void ArmingTest::contextMenuRunsTheCommand()
{
    QFETCH(std::string, message);
    QFETCH(int, command);
    QFETCH(QString, typed);
    QFETCH(bool, confirm);
    QFETCH(QList<QList<int>>, calls);

    MainDialogRun run;
    run.steps = [&](CMovraClientDemoDlg &dlg) {
        QVERIFY(movratest::DeliverAndShow(dlg, message));
        QVERIFY(movratest::DeliverAndShow(dlg, R"({"message":"status","connect":8})")); // another host, not picked
        QVERIFY(QTest::qWaitForWindowActive(dlg.Window()));
        QMenu *menu = RightClickLine(dlg, 1);
        QVERIFY(menu);
        QAction *action = movratest::ActionWithCommand(menu, static_cast<unsigned>(command));
        QVERIFY(action);
        const QString commandText = action->text();

        QString askedTitle;
        ModalDriver ask(movratest::ModalNamed(QStringLiteral("armNumberDialog")), [&](QWidget *prompt) {
            askedTitle = prompt->windowTitle();
            auto *field = prompt->findChild<QLineEdit *>();
            QVERIFY(field);
            QTest::keyClicks(field, typed);
            QTest::keyClick(field, confirm ? Qt::Key_Return : Qt::Key_Escape);
            QVERIFY(!prompt->isVisible());
        });
        menu->setActiveAction(action);
        QTest::keyClick(menu, Qt::Key_Return);
        QVERIFY(ask.Done());
        QCOMPARE(askedTitle, commandText);
        QCOMPARE(ArmingCalls(), calls);
    };
    run.Run();
}

QTEST_MAIN(ArmingTest)
#include "arming_test.moc"
