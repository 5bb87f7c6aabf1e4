// Takes the pictures of the main window, the content viewer and the About box for
// the docs, and of the main window with a lost link and with alarms waiting for a
// retry: runs the real dialog with the test double of the library, lists a few host
// messages and saves the windows as PNG files in the given directory.
//
//   xvfb-run -s "-screen 0 1600x900x24" build/tests/movra_ui_screenshots docs
#include <cstdio>
#include <string>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QListView>
#include <QPixmap>
#include <QRegularExpression>
#include <QTest>

#include "forwarding/httpcapture.h"
#include "status/statusboard.h"
#include "modaldriver.h"
#include "maindialogrun.h"
#include "platform/codepage.h"

namespace {

// The host's answer to each alarm's area request: the names the alarm is forwarded with.
const char kDeviceInfo[] =
    u8R"({"message":"设备信息","connect":1,"键盘分区":[{"dkAreaNo":"2","dkAreaName":"仓库","防区或从分区":[{"dkZoneNo":"6","dkZoneName":"红外探测器"}]},{"dkAreaNo":"3","dkAreaName":"机房","防区或从分区":[{"dkZoneNo":"9","dkZoneName":"东窗玻璃破碎"}]}]})";

const char *const kMessages[] = {
    u8R"({"message":"heartbeat","connect":1,"time":"2017-03-05 14:02:10"})",
    u8R"({"message":"alarm","connect":1,"eventflag":1,"partcode":2,"guardcode":6,"eventcode":"1130","eventname":"防区报警","time":"2017-03-05 14:02:41"})",
    kDeviceInfo,
    u8R"({"message":"status","connect":1,"area":2,"state":"布防","operator":"值班员","time":"2017-03-05 14:03:02"})",
    u8R"({"message":"alarm","connect":1,"eventflag":1,"partcode":3,"guardcode":9,"eventcode":"1140","eventname":"玻璃破碎报警","detail":"机房东侧窗户玻璃破碎探测器触发，请立即派人到现场核实情况并通知值班主管与物业安保","time":"2017-03-05 14:03:05"})",
    kDeviceInfo,
    u8R"({"message":"heartbeat","connect":1,"time":"2017-03-05 14:03:10"})",
};

bool Save(QWidget *window, const QString &path)
{
    const bool saved = window->grab().save(path, "PNG");
    std::printf("%s %s\n", saved ? "saved" : "could not save", qPrintable(path));
    return saved;
}

bool DeliverAll(movra::CMovraClientDemoDlg &dlg)
{
    bool ok = true;
    for (const char *message : kMessages)
        ok = movratest::DeliverAndShow(dlg, movra::Utf8ToGbk(message)) && ok;
    return ok;
}

// Waits until the status line shows the pattern.
bool StatusShows(movra::CMovraClientDemoDlg &dlg, const QString &pattern, int timeoutMs = 5000)
{
    auto *status = dlg.Window()->findChild<QLabel *>(QStringLiteral("StatusLine"));
    const QRegularExpression expression(pattern);
    return status && QTest::qWaitFor([&]() { return expression.match(status->text()).hasMatch(); }, timeoutMs);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication application(argc, argv);
    const QString outDir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QDir::currentPath();
    bool ok = true;

    // The alarms are forwarded to a real HTTP service, so the status line shows them.
    movratest::CaptureServer service(200, "ok");
    movratest::MainDialogRun run;
    run.config = R"({"ip":"192.168.1.100","port":"8000","timeout":"3000","url":")" + service.url() + "\"}";
    run.steps = [&](movra::CMovraClientDemoDlg &dlg) {
        ok = DeliverAll(dlg) && ok;
        ok = StatusShows(dlg, QStringLiteral(u"报警已转发 2 条")) && ok;
        // The operator has picked the second alarm (below its area answer and the last heartbeat).
        QListView *list = movratest::EventListView(dlg);
        const QPoint line(20, list->visualRect(list->model()->index(2, 0)).center().y());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, line);
        ok = Save(dlg.Window(), outDir + QStringLiteral("/screenshot-main.png")) && ok;

        movratest::ModalDriver viewer(movratest::ModalNamed(QStringLiteral("CDlgShowText")), [&](QWidget *window) {
            ok = Save(window, outDir + QStringLiteral("/screenshot-viewer.png")) && ok;
        });
        QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, line);
        ok = viewer.Done() && ok;

        movratest::ModalDriver about([&dlg](QWidget *window) { return window != dlg.Window(); }, [&](QWidget *window) {
            ok = Save(window, outDir + QStringLiteral("/screenshot-about.png")) && ok;
        });
        dlg.OnSysCommand(IDM_ABOUTBOX, 0);
        ok = about.Done() && ok;

        // The link drops; the picture shows it as if it had been down for 2 min 13 s.
        ok = movratest::DeliverAndShow(dlg, R"({"message":"linkstate","state":"lost","reason":"closed by the host"})") && ok;
        ok = StatusShows(dlg, QStringLiteral(u"已断开 ")) && ok;
        dlg.m_chain.Status().Update([](movra::StatusFacts &facts) { facts.linkSince -= 133; });
        ok = StatusShows(dlg, QStringLiteral(u"已断开 2 分 13 秒")) && ok;
        ok = Save(dlg.Window(), outDir + QStringLiteral("/screenshot-lost-link.png")) && ok;
    };
    run.Run();

    // The service refuses connections: the alarms wait in the outbox for a retry.
    const movratest::RefusingPort refusing;
    movratest::MainDialogRun waiting;
    waiting.config = R"({"ip":"192.168.1.100","port":"8000","timeout":"3000","retry":"on",)"
                     R"("url":"http://127.0.0.1:)" + std::to_string(refusing.port()) + "/alarm\"}";
    waiting.steps = [&](movra::CMovraClientDemoDlg &dlg) {
        ok = DeliverAll(dlg) && ok;
        // A few seconds on, after the first retries failed as well.
        ok = StatusShows(dlg, QStringLiteral(u"待重发报警 2 条（最早一条已等 [3-9] 秒），最近重发："), 15000) && ok;
        ok = Save(dlg.Window(), outDir + QStringLiteral("/screenshot-waiting-retries.png")) && ok;
    };
    waiting.Run();
    return ok ? 0 : 1;
}
