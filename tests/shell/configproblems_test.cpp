// Mistakes in config.json are said plainly in the status line, while the reading
// itself goes on as before (the texts read and the start log are tested by the
// start-up test).
#include <QDialog>
#include <QLabel>
#include <QtTest>

#include "shell/movraclientdemodlg.h"
#include "support/fakeclient.h"
#include "support/modalrun.h"
#include "support/tempdir.h"

using movra::CMovraClientDemoDlg;
using movratest::FakeClient;

// Runs the main dialog once per table row, with the row's bytes as config.json in a temporary
// directory, and compares the text of the StatusNotes label with the fragments the row expects. Qt
// Test calls mistakesAreSaid_data() first and then mistakesAreSaid() for each row it added. The
// fragments have to turn up in the order given and without overlapping, while a row with no
// fragments demands an empty label. The fake library is one shared instance, so it is reset before
// each row.
class ConfigProblemsTest : public QObject {
    Q_OBJECT

private slots:
    void init() { FakeClient::Instance().Reset(); }
    void mistakesAreSaid_data();
    void mistakesAreSaid();
};

void ConfigProblemsTest::mistakesAreSaid_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QStringList>("said"); // fragments of the notes, in this order; empty: no notes

    // Every document built by doc ends with this member. Without it the good rows would get the
    // note about a missing url and their empty lists would not match.
    const QByteArray url = R"("url":"http://127.0.0.1:9/alarm")";
    // The comma is added unconditionally, so members must hold at least one member; an empty
    // string would give "{," and a syntax error. That is why the row without ip and port puts its
    // document together by hand.
    const auto doc = [&url](const char *members) { return "{" + QByteArray(members) + "," + url + "}"; };

    QTest::newRow("good file") << true << doc(R"("ip":"127.0.0.1","port":"8000","timeout":"3000")") << QStringList();
    QTest::newRow("comments and no timeout") << true << "// host\n" + doc(R"("ip":"h" /* x */,"port":"1")")
                                             << QStringList();
    QTest::newRow("missing") << false << QByteArray()
                             << QStringList{u8"找不到 config.json（工作目录 ", u8"请在该目录放一个 config.json"};
    QTest::newRow("empty") << true << QByteArray() << QStringList{u8"config.json 是空的"};
    QTest::newRow("blank") << true << QByteArray(" \r\n") << QStringList{u8"config.json 是空的"};
    QTest::newRow("parse error says where") << true << QByteArray("{\"ip\":\"1.2.3.4\"\n \"port\":\"80\"}")
                                            << QStringList{u8"config.json 第 2 行第 2 列有语法错误",
                                                           u8"所有设置都为空"};
    // The document is 16 characters long and ends with a comma, so the error lies at column 17,
    // one past the last character.
    QTest::newRow("cut short") << true << QByteArray(R"({"ip":"1.2.3.4",)")
                               << QStringList{u8"config.json 第 1 行第 17 列有语法错误"};
    QTest::newRow("byte-order mark") << true << "\xEF\xBB\xBF" + doc(R"("ip":"h","port":"1")")
                                     << QStringList{u8"字节顺序标记（BOM）", u8"请以不带 BOM 的编码另存"};
    // The length is passed because the bytes include NULs; without it QByteArray would stop at the
    // first one and the document would be 3 bytes instead of 6.
    QTest::newRow("UTF-16") << true << QByteArray("\xFF\xFE{\0}\0", 6) << QStringList{u8"UTF-16 编码"};
    QTest::newRow("top-level null") << true << QByteArray("null")
                                    << QStringList{u8"config.json 的内容应为一个对象 {…}，现在是null"};
    QTest::newRow("top-level array") << true << QByteArray(R"(["ip","h"])")
                                     << QStringList{u8"应为一个对象 {…}，现在是数组"};
    QTest::newRow("unquoted port") << true << doc(R"("ip":"h","port":8000)")
                                   << QStringList{u8"“port” 写成了数字 8000", u8"写成 \"port\": \"8000\""};
    // Every member with a comment after it, as in the installed file.
    QTest::newRow("unquoted port with comments")
        << true << "{\"ip\": \"h\", // the host\n \"port\": 8000, // its port\n " + url + " // where\n}"
        << QStringList{u8"“port” 写成了数字 8000，程序当它没写：请加上引号，写成 \"port\": \"8000\""};
    QTest::newRow("unquoted timeout") << true << doc(R"("ip":"h","port":"1","timeout":3000)")
                                      << QStringList{u8"“timeout” 写成了数字 3000"};
    // The value fits an int easily, so this row tests the port's own upper limit; port 0 below
    // tests the lower one.
    QTest::newRow("port above 65535") << true << doc(R"("ip":"h","port":"99999")")
                                      << QStringList{u8"“port” 的值 \"99999\" 超出范围：应在 1–65535 之间"};
    QTest::newRow("port 0") << true << doc(R"("ip":"h","port":"0")") << QStringList{u8"“port” 的值 \"0\" 超出范围"};
    // Too large for a 32-bit int, yet it must be reported as out of range with all its digits, not
    // as a wrapped number or as text that is no number.
    QTest::newRow("port overflows an int") << true << doc(R"("ip":"h","port":"99999999999")")
                                           << QStringList{u8"“port” 的值 \"99999999999\" 超出范围"};
    // 2147483648 is 2^31, one more than the largest 32-bit int.
    QTest::newRow("timeout overflows an int") << true << doc(R"("ip":"h","port":"1","timeout":"2147483648")")
                                              << QStringList{u8"“timeout” 的值 \"2147483648\" 超出范围"};
    // atoi would take 80 from this text without complaint, so the trailing letter has to be
    // noticed separately.
    QTest::newRow("port not digits") << true << doc(R"("ip":"h","port":"80a")")
                                     << QStringList{u8"“port” 的值 \"80a\" 不是数字"};
    QTest::newRow("missing ip and port") << true << QByteArray("{" + url + "}")
                                         << QStringList{u8"缺少 “ip”", u8"缺少 “port”"};
    QTest::newRow("missing url") << true << QByteArray(R"({"ip":"h","port":"1"})")
                                 << QStringList{u8"缺少 “url”（接收报警的 HTTP 地址）：报警不会转发"};
    QTest::newRow("empty ip") << true << doc(R"("ip":"","port":"1")") << QStringList{u8"“ip” 是空的"};
    QTest::newRow("port true") << true << doc(R"("ip":"h","port":true)")
                               << QStringList{u8"“port” 应为带引号的字符串（报警主机的端口），现在是布尔值 true"};
    QTest::newRow("ip as array") << true << doc(R"("ip":["h"],"port":"1")") << QStringList{u8"现在是数组 [\"h\"]"};
    // One wrong key gives two notes: the expected key is missing, and a hint names the key that
    // differs from it in case.
    QTest::newRow("capitalised key") << true << doc(R"("IP":"h","port":"1")")
                                     << QStringList{u8"缺少 “ip”", u8"成员名区分大小写：“IP” 应写作 “ip”"};
}

void ConfigProblemsTest::mistakesAreSaid()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, document);
    QFETCH(QStringList, said);

    movratest::TempDir dir;
    if (present)
        movratest::WriteFileBytes(dir.file("config.json"), document.toStdString());
    // Created after config.json is in place, because the dialog reads the file during start-up.
    CMovraClientDemoDlg dlg;
    QString notes;
    // A failing QVERIFY in this lambda returns from the lambda alone. The test then goes on with
    // empty notes, but the failure is already recorded, so a row that expects no notes still
    // fails.
    movratest::RunModal(dlg, [&]() {
        auto *facts = dlg.Window()->findChild<QLabel *>(QStringLiteral("StatusLine"));
        auto *label = dlg.Window()->findChild<QLabel *>(QStringLiteral("StatusNotes"));
        QVERIFY(facts && label);
        // The connection is recorded after the configuration: once it shows, so do the notes.
        QVERIFY(QTest::qWaitFor([facts]() { return facts->text().contains(QStringLiteral(u"主机：已连接")); }));
        notes = label->text();
    });

    if (said.isEmpty())
        QCOMPARE(notes, QString());
    // The search for each fragment starts where the last match ended. If the notes named “port”
    // before “ip”, the search for “port” would begin behind it, give -1 and fail the row.
    qsizetype from = 0;
    for (const QString &fragment : said) {
        const qsizetype at = notes.indexOf(fragment, from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("\"%1\" not after %2 in: %3").arg(fragment).arg(from).arg(notes)));
        from = at + fragment.size();
    }
}

// The class has Q_OBJECT in a .cpp file, so the moc output has to be included after it at the end
// of the file.
QTEST_MAIN(ConfigProblemsTest)
#include "configproblems_test.moc"
