// An alarm from the simulated host goes through libMovraClient.so and the program
// and comes out at the HTTP sink with the area and zone names in UTF-8.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include <QTimer>
#include <QtTest>

#include "logging/daystamp.h"
#include "shell/movraclientdemodlg.h"
#include "support/childprocess.h"
#include "support/logexpect.h"
#include "support/tempdir.h"

using movratest::ChildProcess;
using movratest::N;
using movratest::Q;
using movratest::ReadFileBytes;
using namespace std::chrono_literals;

namespace {

std::string Tool(const char *name)
{
    const char *bin = std::getenv("MOVRA_BIN_DIR");
    return std::string(bin ? bin : "bin") + "/" + name;
}

// 5 March 2016, 14:07:09 local time.
std::time_t FixedTime()
{
    return movratest::LocalTime(2016, 3, 5, 14, 7, 9);
}

// The host's tables (UTF-8, as the simulator reads them) and the device information
// it sends for them (GBK, members in the simulator's documented order).
const std::string kScenario = u8R"({"connect":1,
 "基本分区":[{"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"1","zoneName":"前门"}]},
             {"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"5","zoneName":"卷帘门"},{"zoneNo":"6","zoneName":"红外探测器"}]}],
 "键盘分区":[{"dkAreaNo":"2","dkAreaName":"二楼键盘","防区或从分区":[{"dkZoneNo":"6","dkZoneName":"机房门磁"}]}]})";
const std::string kDeviceInfo =
    R"({"message":"设备信息","connect":1,"键盘分区":[{"dkAreaNo":"2","dkAreaName":"二楼键盘","防区或从分区":[{"dkZoneNo":"6","dkZoneName":"机房门磁"}]}],)"
    R"("基本分区":[{"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"1","zoneName":"前门"}]},)"
    R"({"areaNo":"2","areaName":"仓库","防区":[{"zoneNo":"5","zoneName":"卷帘门"},{"zoneNo":"6","zoneName":"红外探测器"}]}]})";
const std::string kAlarm = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})";
const std::string kEnriched = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})";

std::string ConfigJson(const movratest::Endpoint &host, const movratest::Endpoint &sink)
{
    return "{\"ip\":\"" + host.host + "\",\"port\":\"" + std::to_string(host.port) +
           "\",\"timeout\":\"3000\",\"url\":\"http://" + sink.host + ":" + std::to_string(sink.port) + "/alarm\"}";
}

} // namespace

class AlarmForwardingTest : public QObject {
    Q_OBJECT

private slots:
    void alarmFromTheHostReachesTheSinkWithNames()
    {
        movratest::TempDir dir;
        movra::SetClockForTesting(FixedTime);
        struct RestoreClock {
            ~RestoreClock() { movra::SetClockForTesting({}); }
        } restoreClock;

        ChildProcess sink;
        const std::string bodies = dir.file("bodies.txt").string();
        QVERIFY2(sink.Start(Tool("movra-sink"), {"--port", "0", "--body", "accepted", "--out", bodies}),
                 sink.error().c_str());
        const auto sinkAt = movratest::WaitForListening(sink, 10s);
        QVERIFY2(sinkAt, sink.Transcript().c_str());

        movratest::WriteFileBytes(dir.file("scenario.json"), kScenario);
        ChildProcess host;
        QVERIFY2(host.Start(Tool("movra-hostsim"), {"--port", "0", "--scenario", dir.file("scenario.json").string()}),
                 host.error().c_str());
        const auto hostAt = movratest::WaitForListening(host, 10s);
        QVERIFY2(hostAt, host.Transcript().c_str());

        movratest::WriteFileBytes(dir.file("config.json"), ConfigJson(*hostAt, *sinkAt));

        const std::string dataLog = dir.file("data_20160305.log").string();
        const std::string end = Q("报送报警数据end!");
        movra::CMovraClientDemoDlg dlg;
        QTimer::singleShot(0, [&] {
            struct EndDialog {
                movra::CMovraClientDemoDlg &dlg;
                ~EndDialog() { dlg.EndDialog(1); }
            } endDialog{dlg};
            QVERIFY2(host.WaitForLine("client connected", 10s), host.Transcript().c_str());
            QVERIFY(host.WriteLine("@alarm 2 6"));
            QVERIFY2(host.WaitForLine("areainfo connect=1", 10s), host.Transcript().c_str());
            // The post is over once the reply's last data-log line is written.
            const auto logDone = [&] {
                const std::string log = ReadFileBytes(dataLog);
                return log.size() >= end.size() && log.compare(log.size() - end.size(), end.size(), end) == 0;
            };
            QTRY_VERIFY_WITH_TIMEOUT(logDone(), 15000);
        });
        dlg.DoModal();

        QCOMPARE(ReadFileBytes(bodies), std::string(u8R"(key={"message":"alarm","connect":1,"eventflag":0,)"
                                                     u8R"("partcode":"仓库","guardcode":"红外探测器"})"
                                                     "\n"));
        const std::string timeLine = "现在时间是2016年03月05日 14:07:09";
        const std::string head = Q(timeLine) + Q("********** enter CallBack DealJSONData! ");
        QCOMPARE(ReadFileBytes(dataLog),
                 head + Q(kAlarm) + Q("enter PostData!") + Q("---------------szJSONAlarm111111:") + Q(kAlarm) +
                     Q("tarq_zavik_client_get_machine_areainfo success!") + Q("报警主机连接号为：") + N(1) +
                     Q("分区号为：") + N(2) + Q("防区号为：") + N(6) + head + Q(kDeviceInfo) +
                     Q("设备信息***********:") + Q("2") + Q("6") + Q("该数据为报警数据，报送!") + Q("仓库") +
                     Q("红外探测器") + Q(kEnriched) + end);
        QCOMPARE(ReadFileBytes(dir.file("demo_20160305.json")), Q(timeLine) + Q(kEnriched));
        QCOMPARE(ReadFileBytes(dir.file("respone_20160305.txt")), std::string("accepted"));
        QVERIFY(ReadFileBytes(dir.file("start_20160305.log")).find(Q("tarq_zavik_client_connect success!")) !=
                std::string::npos);

        QVERIFY(host.WriteLine("@quit"));
        const auto hostExit = host.Wait(10s);
        QVERIFY(hostExit && hostExit->Success());
        QVERIFY(sink.Signal(SIGTERM));
        const auto sinkExit = sink.Wait(10s);
        QVERIFY(sinkExit && sinkExit->Success());
    }
};

QTEST_MAIN(AlarmForwardingTest)
#include "alarm_forwarding_test.moc"
