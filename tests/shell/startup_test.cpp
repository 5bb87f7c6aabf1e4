// Start-up and shutdown of the main dialog against a test double of the library:
// the start log's bytes, the configuration, and the calls in their order.
#include <QDialog>
#include <QtTest>

#include <cstdlib>

#include "shell/movraclientdemodlg.h"
#include "shell/readconfig.h"
#include "logging/daystamp.h"
#include "support/fakeclient.h"
#include "support/modalrun.h"
#include "support/tempdir.h"

using movra::CMovraClientDemoDlg;
using movratest::ClientCall;
using movratest::FakeClient;

namespace {

// Runs the whole main dialog against the fake library with the clock held at one second, and
// checks what the fields show, which library calls were made and the exact bytes of the start log.
// A test writes config.json into a temporary directory or leaves it out, then RunOnce opens the
// dialog, copies its state, closes it and returns that state with the recorded calls. StartRecord
// builds the log text to compare with. The zone and clock must be set before the first run, since
// the log's name and its time lines both come from kStart.
constexpr std::time_t kStart = 1488722585; // 2017-03-05 14:03:05 UTC
// The date is that of kStart in UTC. In a zone ten hours ahead the same second falls at 00:03 on
// March 6, and the file would be looked for under the wrong name.
const char kStartLogName[] = "start_20170305.log";

// A log line is the text in double quotes, ended by CR and LF, so Line("ab") is 6 bytes long.
std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

// Expected bytes of one complete run, from start to end. The two time lines are equal because the
// clock stands still. A file that exists but cannot be parsed leaves no trace here: configMissing
// stands for an absent file alone.
std::string StartRecord(bool configMissing, bool connected)
{
    std::string record = Line("现在时间是2017年03月05日 14:03:05") + Line("************* program start!") +
                         Line("open config.json!");
    if (configMissing)
        record += Line("Error opening file");
    record += Line("tarq_zavik_client_init success!");
    record += Line(connected ? "tarq_zavik_client_connect success!" : "tarq_zavik_client_connect failure!");
    record += Line("现在时间是2017年03月05日 14:03:05") + Line("************* program end!");
    return record;
}

// What one start showed and called.
struct StartOutcome {
    std::string ip, port, timeout, url;
    // Starts at -1, so a run that never reached the copying code cannot pass the tests that expect
    // entry 0.
    int exportIndex = -1;
    bool checked = false;
    std::vector<ClientCall> calls;
};

// Runs the main dialog once: start-up, then the close box as soon as the window runs.
StartOutcome RunOnce()
{
    StartOutcome outcome;
    CMovraClientDemoDlg dlg;
    // Everything is copied while the window is still up; close() comes last because it starts the
    // shutdown.
    movratest::RunModal(dlg, [&]() {
        outcome.ip = dlg.m_pEditIp->GetWindowTextString();
        outcome.port = dlg.m_pEditPort->GetWindowTextString();
        outcome.timeout = dlg.m_pEditTimeout->GetWindowTextString();
        // The url is taken from the forwarding chain's target, where the other three settings are
        // read from edit fields.
        outcome.url = dlg.m_chain.Target().url;
        outcome.exportIndex = dlg.m_comboExportType.GetCurSel();
        outcome.checked = dlg.m_checkShowPrompt.GetCheck() != 0;
        dlg.Window()->close();
    });
    // qFail is called directly because QVERIFY contains a bare return, which does not compile in a
    // function that returns a value.
    if (dlg.m_pszShowText != nullptr)
        QTest::qFail("content buffer not freed at shutdown", __FILE__, __LINE__);
    // Fetched after RunModal has returned, so that disconnect and uninit from the shutdown are in
    // the list too.
    outcome.calls = FakeClient::Instance().Calls();
    return outcome;
}

// Gives the first connect call, or an empty ClientCall if there was none. An empty text can equal
// an expected empty address, so it is the comparison of args that exposes a connect that never
// happened.
ClientCall ConnectCall(const std::vector<ClientCall> &calls)
{
    for (const ClientCall &call : calls)
        if (call.name == "connect")
            return call;
    return {};
}

} // namespace

class StartupTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // The last argument overwrites a TZ already in the environment; tzset() then makes the C
        // library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        // Every reading of the clock gives kStart, so start and end of a run carry the same time
        // and repeated runs use the same log file.
        movra::SetClockForTesting([] { return kStart; });
    }
    // Qt Test calls this before each test function and each data row, so calls from one run are
    // not counted in the next.
    void init() { FakeClient::Instance().Reset(); }

    void configDocuments_data();
    void configDocuments();
    void numbersInFieldsGoThroughAtoi_data();
    void numbersInFieldsGoThroughAtoi();
    void addressIsCutTo63CharactersForConnect();
    void serviceConnectsWithWhatTheFieldsGive_data();
    void serviceConnectsWithWhatTheFieldsGive();
    void connectFailureSkipsExportTypeAndStillShowsJson();
    void callsInOrderAndShutdownOnceEach();
    void twoStartsAppendTwoRecords();
    void unopenableStartLogStillStarts();
};

// After the document come the four texts expected from it, as QByteArray because config.json may
// hold bytes that are not valid UTF-8.
void StartupTest::configDocuments_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QByteArray>("ip");
    QTest::addColumn<QByteArray>("port");
    QTest::addColumn<QByteArray>("timeout");
    QTest::addColumn<QByteArray>("url");

    const QByteArray full = R"({"ip":"127.0.0.1","port":"8000","timeout":"3000","url":"http://127.0.0.1:9/alarm"})";
    QTest::newRow("missing") << false << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("valid") << true << full << QByteArray("127.0.0.1") << QByteArray("8000") << QByteArray("3000")
                           << QByteArray("http://127.0.0.1:9/alarm");
    QTest::newRow("empty") << true << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QByteArray();
    // The ip stands before the place where parsing fails, yet it is not kept: a syntax error
    // anywhere empties all four settings.
    QTest::newRow("invalid") << true << QByteArray(R"({"ip":"1.2.3.4",)") << QByteArray() << QByteArray()
                             << QByteArray() << QByteArray();
    // The same text as in the valid row; the three bytes in front are enough to make all the
    // settings empty.
    QTest::newRow("byte-order mark") << true << QByteArray("\xEF\xBB\xBF") + full << QByteArray() << QByteArray()
                                     << QByteArray() << QByteArray();
    QTest::newRow("null") << true << QByteArray("null") << QByteArray() << QByteArray() << QByteArray()
                          << QByteArray();
    QTest::newRow("top-level true") << true << QByteArray("true") << QByteArray() << QByteArray() << QByteArray()
                                    << QByteArray();
    QTest::newRow("top-level array") << true << QByteArray(R"(["ip","1.2.3.4"])") << QByteArray() << QByteArray()
                                     << QByteArray() << QByteArray();
    QTest::newRow("duplicate key takes the last") << true << QByteArray(R"({"ip":"1.1.1.1","ip":"2.2.2.2"})")
                                                  << QByteArray("2.2.2.2") << QByteArray() << QByteArray()
                                                  << QByteArray();
    QTest::newRow("capitalised key is another key") << true << QByteArray(R"({"IP":"1.1.1.1","port":"1"})")
                                                    << QByteArray() << QByteArray("1") << QByteArray() << QByteArray();
    QTest::newRow("comments") << true
                              << QByteArray("// host\n{ /* address */ \"ip\": \"10.0.0.5\", // port next\n"
                                            " \"port\": \"7000\" /* done */ }\n// end")
                              << QByteArray("10.0.0.5") << QByteArray("7000") << QByteArray() << QByteArray();
    // A number without quotes leaves the field empty, so connect gets 0 for the port here and not
    // 8000.
    QTest::newRow("number values count as absent") << true << QByteArray(R"({"ip":"h","port":8000,"timeout":3.5})")
                                                   << QByteArray("h") << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("array and object values count as absent")
        << true << QByteArray(R"({"ip":["h"],"port":{"n":"1"},"url":"u"})") << QByteArray() << QByteArray()
        << QByteArray() << QByteArray("u");
    // true and false arrive as those words, whereas null gives an empty text. For the port, atoi
    // then turns "false" into 0.
    QTest::newRow("true and null values") << true << QByteArray(R"({"ip":true,"port":false,"timeout":null})")
                                          << QByteArray("true") << QByteArray("false") << QByteArray() << QByteArray();
    // The bytes after the slash are not UTF-8 and must come through unconverted.
    QTest::newRow("gbk text kept byte for byte") << true << QByteArray("{\"url\":\"http://h/\xB1\xA8\xBE\xAF\"}")
                                                 << QByteArray() << QByteArray() << QByteArray()
                                                 << QByteArray("http://h/\xB1\xA8\xBE\xAF");
}

void StartupTest::configDocuments()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, document);
    QFETCH(QByteArray, ip);
    QFETCH(QByteArray, port);
    QFETCH(QByteArray, timeout);
    QFETCH(QByteArray, url);

    movratest::TempDir dir;
    // The absent row writes no file at all, while the empty row writes one of zero bytes. Both
    // give empty settings, but the log tells them apart.
    if (present)
        movratest::WriteFileBytes(dir.file("config.json"), document.toStdString());
    const StartOutcome outcome = RunOnce();

    QCOMPARE(QByteArray::fromStdString(outcome.ip), ip);
    QCOMPARE(QByteArray::fromStdString(outcome.port), port);
    QCOMPARE(QByteArray::fromStdString(outcome.timeout), timeout);
    QCOMPARE(QByteArray::fromStdString(outcome.url), url);
    const ClientCall connect = ConnectCall(outcome.calls);
    QCOMPARE(QByteArray::fromStdString(connect.text), ip);
    // The numbers follow from the expected texts: "8000" and "3000" give {8000, 3000}, and empty
    // texts give {0, 0}.
    QCOMPARE(connect.args, (std::vector<int>{std::atoi(port.constData()), std::atoi(timeout.constData())}));
    // Compared after the run is over, because the log's last two lines are written at shutdown.
    QCOMPARE(QByteArray::fromStdString(movratest::ReadFileBytes(dir.file(kStartLogName))),
             QByteArray::fromStdString(StartRecord(!present, true)));
}

// Text that atoi accepts in part still gives a number: it skips leading blanks, takes a sign and
// stops at the first character that is no digit. "+7x" gives 7 and "abc" gives 0.
void StartupTest::numbersInFieldsGoThroughAtoi_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("digits") << QByteArray("8000") << 8000;
    QTest::newRow("digits then letters") << QByteArray("8000abc") << 8000;
    QTest::newRow("letters only") << QByteArray("abc") << 0;
    QTest::newRow("empty") << QByteArray("") << 0;
    QTest::newRow("leading blanks and sign") << QByteArray("  -42") << -42;
    QTest::newRow("plus sign") << QByteArray("+7x") << 7;
}

void StartupTest::numbersInFieldsGoThroughAtoi()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    movratest::TempDir dir;
    // The text is pasted into the JSON as it is, so a row must not contain a quote or a backslash.
    // It serves as port and as timeout, hence value twice in the comparison.
    movratest::WriteFileBytes(dir.file("config.json"), "{\"ip\":\"h\",\"port\":\"" + text.toStdString() +
                                                           "\",\"timeout\":\"" + text.toStdString() + "\"}");
    const ClientCall connect = ConnectCall(RunOnce().calls);
    QCOMPARE(connect.args, (std::vector<int>{value, value}));
}

void StartupTest::addressIsCutTo63CharactersForConnect()
{
    movratest::TempDir dir;
    // Longer than the limit by 7: the field still shows all 70 characters, while connect gets the
    // first 63.
    const std::string address(70, 'a');
    movratest::WriteFileBytes(dir.file("config.json"), "{\"ip\":\"" + address + "\"}");
    const StartOutcome outcome = RunOnce();
    QCOMPARE(outcome.ip, address);
    QCOMPARE(ConnectCall(outcome.calls).text, address.substr(0, 63));
}

// The service has no fields; it connects with what they would give back, so both
// programs make the same connect call for the same config.json.
void StartupTest::serviceConnectsWithWhatTheFieldsGive_data()
{
    QTest::addColumn<QByteArray>("address"); // GBK bytes as config.json holds them
    QTest::newRow("longer than the field's buffer") << QByteArray(70, 'a');
    // The first two-byte character takes bytes 63 and 64, so a plain cut after 63 bytes would
    // split it in half.
    QTest::newRow("a character across byte 63") << QByteArray(62, 'a') + QByteArray("\xB2\xD6\xBF\xE2");
    QTest::newRow("a lead byte without its trail") << QByteArray("10.0.0.\x81x");
    // The doubled backslash leaves a JSON escape in the file, so the NUL comes into being when the
    // document is parsed.
    QTest::newRow("cut at a NUL") << QByteArray("10.0.0.1\\u0000.2");
    QTest::newRow("Chinese host name") << QByteArray("\xB2\xD6\xBF\xE2.example");
}

void StartupTest::serviceConnectsWithWhatTheFieldsGive()
{
    QFETCH(QByteArray, address);
    movratest::TempDir dir;
    movratest::WriteFileBytes(dir.file("config.json"), "{\"ip\":\"" + address.toStdString() + "\"}");
    const StartOutcome outcome = RunOnce();
    // The expected text is computed from the same config.json, which is read again after the
    // dialog has closed. The test thus demands that the two ways agree, without fixing what the
    // text is. The temporary directory has to live until then.
    QCOMPARE(QByteArray::fromStdString(ConnectCall(outcome.calls).text),
             QByteArray::fromStdString(movra::ConnectionFieldText(movra::ReadConfig().settings.ip)));
}

void StartupTest::connectFailureSkipsExportTypeAndStillShowsJson()
{
    movratest::TempDir dir;
    FakeClient::Instance().connectResult = 0;
    const StartOutcome outcome = RunOnce();
    // The failed connect leaves out set_export_type alone; disconnect and uninit are still called.
    QCOMPARE(FakeClient::Instance().CallNames(),
             (std::vector<std::string>{"init", "connect", "disconnect", "uninit"}));
    QCOMPARE(outcome.exportIndex, 0);
    QVERIFY(outcome.checked);
    QCOMPARE(QByteArray::fromStdString(movratest::ReadFileBytes(dir.file(kStartLogName))),
             QByteArray::fromStdString(StartRecord(true, false)));
}

void StartupTest::callsInOrderAndShutdownOnceEach()
{
    movratest::TempDir dir;
    const StartOutcome outcome = RunOnce();
    // QCOMPARE leaves the test on a mismatch, so the indexes below are not used on a shorter list.
    QCOMPARE(outcome.calls.size(), size_t{5});
    QCOMPARE(outcome.calls[0], (ClientCall{"init", "", {1}}));
    // There is no config.json in this test, so the address is empty and both numbers come from
    // empty texts.
    QCOMPARE(outcome.calls[1], (ClientCall{"connect", "", {0, 0}}));
    // The library is given 1 while the combo box stands at entry 0: the argument is not the
    // entry's index.
    QCOMPARE(outcome.calls[2], (ClientCall{"set_export_type", "", {1}}));
    QCOMPARE(outcome.calls[3], (ClientCall{"disconnect", "", {}}));
    QCOMPARE(outcome.calls[4], (ClientCall{"uninit", "", {}}));
    QCOMPARE(outcome.exportIndex, 0);
    QVERIFY(outcome.checked);
}

void StartupTest::twoStartsAppendTwoRecords()
{
    movratest::TempDir dir;
    RunOnce();
    FakeClient::Instance().Reset();
    FakeClient::Instance().connectResult = 0;
    RunOnce();
    // Both runs fall on the same day and share one file, so the second record must follow the
    // first and not replace it.
    QCOMPARE(QByteArray::fromStdString(movratest::ReadFileBytes(dir.file(kStartLogName))),
             QByteArray::fromStdString(StartRecord(true, true) + StartRecord(true, false)));
}

void StartupTest::unopenableStartLogStillStarts()
{
    movratest::TempDir dir;
    // A directory under the log's name makes opening it for writing fail even for root, which a
    // file with its permissions taken away would not.
    std::filesystem::create_directory(dir.file(kStartLogName));
    const StartOutcome outcome = RunOnce();
    QCOMPARE(FakeClient::Instance().CallNames(),
             (std::vector<std::string>{"init", "connect", "set_export_type", "disconnect", "uninit"}));
    QCOMPARE(outcome.exportIndex, 0);
}

QTEST_MAIN(StartupTest)
#include "startup_test.moc"
