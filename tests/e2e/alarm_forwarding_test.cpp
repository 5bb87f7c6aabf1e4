// An alarm from the simulated host goes through libMovraClient.so and the program
// and comes out at the HTTP sink with the area and zone names in UTF-8.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QtTest>

#include "logging/daystamp.h"
#include "shell/movraclientdemodlg.h"
#include "support/childprocess.h"
#include "support/logexpect.h"
#include "support/modalrun.h"
#include "support/tempdir.h"

Q_DECLARE_METATYPE(std::string)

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

const std::string kTimeLine = "现在时间是2016年03月05日 14:07:09";
const std::string kHead = Q(kTimeLine) + Q("********** enter CallBack DealJSONData! ");
const std::string kEnd = Q("报送报警数据end!");
// A message sent after the others: once it is in the data log, all before it are handled.
const std::string kLastMessage = R"({"message":"status","seq":"last"})";

std::string AlarmLines(const std::string &alarm, int partcode, int guardcode)
{
    return kHead + Q(alarm) + Q("enter PostData!") + Q("---------------szJSONAlarm111111:") + Q(alarm) +
           Q("tarq_zavik_client_get_machine_areainfo success!") + Q("报警主机连接号为：") + N(1) + Q("分区号为：") +
           N(partcode) + Q("防区号为：") + N(guardcode);
}

std::string ForwardLines(int partcode, int guardcode, const std::string &partname, const std::string &guardname,
                         const std::string &enriched)
{
    return Q("设备信息***********:") + Q(std::to_string(partcode)) + Q(std::to_string(guardcode)) +
           Q("该数据为报警数据，报送!") + Q(partname) + Q(guardname) + Q(enriched) + kEnd;
}

// The simulator's command that sends these bytes as one message.
std::string RawCommand(const std::string &bytes)
{
    std::string command = "@raw \"";
    char escaped[8];
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            command += escaped;
        } else {
            command += c;
        }
    }
    return command + "\"";
}

} // namespace

class AlarmForwardingTest : public QObject {
    Q_OBJECT

    // The sink, the simulated host with `scenario` and config.json naming both, in a
    // fresh working directory, on a fixed clock.
    struct HostAndSink {
        movratest::TempDir dir;
        ChildProcess sink;
        ChildProcess host;
        std::string bodies = dir.file("bodies.txt").string();
        std::string dataLog = dir.file("data_20160305.log").string();
        std::string failure;

        explicit HostAndSink(const std::string &scenario)
        {
            movra::SetClockForTesting(FixedTime);
            if (!sink.Start(Tool("movra-sink"), {"--port", "0", "--body", "accepted", "--out", bodies})) {
                failure = sink.error();
                return;
            }
            const auto sinkAt = movratest::WaitForListening(sink, 10s);
            movratest::WriteFileBytes(dir.file("scenario.json"), scenario);
            if (!sinkAt || !host.Start(Tool("movra-hostsim"), {"--port", "0", "--scenario", dir.file("scenario.json").string()})) {
                failure = sink.Transcript() + host.error();
                return;
            }
            const auto hostAt = movratest::WaitForListening(host, 10s);
            if (!hostAt) {
                failure = host.Transcript();
                return;
            }
            movratest::WriteFileBytes(dir.file("config.json"), ConfigJson(*hostAt, *sinkAt));
        }
        ~HostAndSink() { movra::SetClockForTesting({}); }

        std::string DataLog() const { return ReadFileBytes(dataLog); }
        bool DataLogEndsWith(const std::string &tail) const
        {
            const std::string log = DataLog();
            return log.size() >= tail.size() && log.compare(log.size() - tail.size(), tail.size(), tail) == 0;
        }

        // The host reports the alarms ("@alarm AREA ZONE" each) in one write, and the
        // program asks for the area table once for each.
        bool AlarmsAskForTheTable(const std::vector<std::string> &alarms)
        {
            std::string lines;
            for (const std::string &alarm : alarms)
                lines += alarm + "\n";
            if (!host.WriteStdin(lines))
                return false;
            for (std::size_t i = 0; i < alarms.size(); ++i)
                if (!host.WaitForLine("areainfo connect=1", 10s))
                    return false;
            return true;
        }

        // Both end cleanly.
        void Stop()
        {
            QVERIFY(host.WriteLine("@quit"));
            const auto hostExit = host.Wait(10s);
            QVERIFY(hostExit && hostExit->Success());
            QVERIFY(sink.Signal(SIGTERM));
            const auto sinkExit = sink.Wait(10s);
            QVERIFY(sinkExit && sinkExit->Success());
        }
    };

    // The dialog, connected through the real library, while `steps` run.
    static void RunDialog(HostAndSink &system, const std::function<void()> &steps)
    {
        movra::CMovraClientDemoDlg dlg;
        movratest::RunModal(dlg, [&] {
            QVERIFY2(system.host.WaitForLine("client connected", 10s), system.host.Transcript().c_str());
            steps();
        });
    }

private slots:
    void alarmFromTheHostReachesTheSinkWithNames()
    {
        HostAndSink system(kScenario);
        QVERIFY2(system.failure.empty(), system.failure.c_str());
        RunDialog(system, [&] {
            QVERIFY2(system.AlarmsAskForTheTable({"@alarm 2 6"}), system.host.Transcript().c_str());
            // The post is over once the reply's last data-log line is written.
            QTRY_VERIFY_WITH_TIMEOUT(system.DataLogEndsWith(kEnd), 15000);
        });

        QCOMPARE(ReadFileBytes(system.bodies), std::string(u8R"(key={"message":"alarm","connect":1,"eventflag":0,)"
                                                            u8R"("partcode":"仓库","guardcode":"红外探测器"})"
                                                            "\n"));
        QCOMPARE(system.DataLog(), AlarmLines(kAlarm, 2, 6) + kHead + Q(kDeviceInfo) +
                                       ForwardLines(2, 6, "仓库", "红外探测器", kEnriched));
        QCOMPARE(ReadFileBytes(system.dir.file("demo_20160305.json")), Q(kTimeLine) + Q(kEnriched));
        QCOMPARE(ReadFileBytes(system.dir.file("respone_20160305.txt")), std::string("accepted"));
        QVERIFY(ReadFileBytes(system.dir.file("start_20160305.log")).find(Q("tarq_zavik_client_connect success!")) !=
                std::string::npos);
        system.Stop();
    }

    // Names in English often hold "alarm": the reply is applied once, not taken for
    // an alarm that asks for the table again.
    void replyWithAlarmInItsNamesIsAppliedOnce()
    {
        const std::string scenario =
            u8R"({"connect":1,"基本分区":[{"areaNo":"2","areaName":"alarm room","防区":[{"zoneNo":"6","zoneName":"Alarm bell"}]}]})";
        const std::string reply =
            R"({"message":"设备信息","connect":1,"键盘分区":[],"基本分区":[{"areaNo":"2","areaName":"alarm room","防区":[{"zoneNo":"6","zoneName":"Alarm bell"}]}]})";
        const std::string enriched =
            R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"alarm room","guardcode":"Alarm bell"})";
        HostAndSink system(scenario);
        QVERIFY2(system.failure.empty(), system.failure.c_str());
        RunDialog(system, [&] {
            QVERIFY2(system.AlarmsAskForTheTable({"@alarm 2 6"}), system.host.Transcript().c_str());
            QTRY_VERIFY_WITH_TIMEOUT(system.DataLogEndsWith(kEnd), 15000);
            QVERIFY(system.host.WriteLine(kLastMessage));
            QTRY_VERIFY_WITH_TIMEOUT(system.DataLogEndsWith(Q(kLastMessage)), 15000);
        });

        // One request, one reply, one post with the names.
        QCOMPARE(system.DataLog(), AlarmLines(kAlarm, 2, 6) + kHead + Q(reply) +
                                       ForwardLines(2, 6, "alarm room", "Alarm bell", enriched) + kHead +
                                       Q(kLastMessage));
        QCOMPARE(ReadFileBytes(system.bodies), "key=" + enriched + "\n");
        system.Stop();
    }

    // 淺 is 9C 5C in GBK. One host sends it as those bytes, which cJSON alone reads as
    // a broken escape; the other doubles the 5C, which it reads as meant. Alarms of
    // both get their names and reach the forward record and the service alike.
    void trailByte5CAsItIsOrDoubled_data()
    {
        QTest::addColumn<std::string>("trail5c"); // the simulator's way of writing it
        QTest::addColumn<std::string>("alarm");   // GBK, as the host sends it
        QTest::addColumn<std::string>("deviceInfo");

        QTest::newRow("as it is")
            << std::string("raw")
            << std::string(
                   R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"eventname":"淺水区入侵"})")
            << std::string(
                   R"({"message":"设备信息","connect":1,"键盘分区":[],)"
                   R"("基本分区":[{"areaNo":"2","areaName":"淺水仓库","防区":[{"zoneNo":"6","zoneName":"淺滩红外"}]}]})");
        QTest::newRow("doubled")
            << std::string("doubled")
            << std::string(
                   R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"eventname":"淺\水区入侵"})")
            << std::string(
                   R"({"message":"设备信息","connect":1,"键盘分区":[],)"
                   R"("基本分区":[{"areaNo":"2","areaName":"淺\水仓库","防区":[{"zoneNo":"6","zoneName":"淺\滩红外"}]}]})");
    }

    void trailByte5CAsItIsOrDoubled()
    {
        QFETCH(std::string, trail5c);
        QFETCH(std::string, alarm);
        QFETCH(std::string, deviceInfo);
        const std::string enriched = R"({"message":"alarm","connect":1,"eventflag":0,"partcode":"淺\水仓库",)"
                                     R"("guardcode":"淺\滩红外","eventname":"淺\水区入侵"})";

        HostAndSink system(
            u8R"({"connect":1,"trail_5c":")" + trail5c +
            u8R"(","基本分区":[{"areaNo":"2","areaName":"淺水仓库","防区":[{"zoneNo":"6","zoneName":"淺滩红外"}]}]})");
        QVERIFY2(system.failure.empty(), system.failure.c_str());
        RunDialog(system, [&] {
            QVERIFY2(system.AlarmsAskForTheTable({RawCommand(alarm)}), system.host.Transcript().c_str());
            QTRY_VERIFY_WITH_TIMEOUT(system.DataLogEndsWith(kEnd), 15000);
        });

        QCOMPARE(system.DataLog(), AlarmLines(alarm, 2, 6) + kHead + Q(deviceInfo) +
                                       ForwardLines(2, 6, "淺水仓库", "淺滩红外", enriched));
        QCOMPARE(ReadFileBytes(system.dir.file("demo_20160305.json")), Q(kTimeLine) + Q(enriched));
        QCOMPARE(ReadFileBytes(system.bodies),
                 std::string(u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"淺水仓库",)"
                             u8R"("guardcode":"淺滩红外","eventname":"淺水区入侵"})"
                             "\n"));
        system.Stop();
    }

    // An intrusion trips several zones within milliseconds: each alarm is posted once,
    // in order, with its own names.
    void burstOfAlarmsIsPostedOnceEach()
    {
        HostAndSink system(kScenario);
        QVERIFY2(system.failure.empty(), system.failure.c_str());
        RunDialog(system, [&] {
            QVERIFY2(system.AlarmsAskForTheTable({"@alarm 1 1", "@alarm 2 6"}), system.host.Transcript().c_str());
            QVERIFY(system.host.WriteLine(kLastMessage));
            QTRY_VERIFY_WITH_TIMEOUT(system.DataLogEndsWith(Q(kLastMessage)), 15000);
        });

        QCOMPARE(ReadFileBytes(system.bodies),
                 std::string(u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"办公区","guardcode":"前门"})"
                             "\n"
                             u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器"})"
                             "\n"));
        const std::string log = system.DataLog();
        QCOMPARE(log.rfind(AlarmLines(R"({"message":"alarm","connect":1,"eventflag":0,"partcode":1,"guardcode":1})", 1, 1), 0), 0u);
        system.Stop();
    }
};

QTEST_MAIN(AlarmForwardingTest)
#include "alarm_forwarding_test.moc"
