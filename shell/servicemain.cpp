// movra-service: the chain without a window, for systemd units and alarm-receiving
// centres that run one instance per host. The same start log, config.json, library
// calls, data log, forward record, posts, journal lines and notifications as the
// window program; no list is kept, and no widget, GUI, font or X library is loaded
// (it links Qt Core only, for its event loop).
//
// `MovraClientDemo --headless` runs this program.
#include <csignal>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "forwarding/alarmchain.h"
#include "logging/retention.h"
#include "logging/writetrouble.h"
#include "shell/commandline.h"
#include "shell/journal.h"
#include "shell/readconfig.h"
#include "shell/servicenotify.h"

namespace {

int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

// SIGTERM and SIGINT end the event loop; the chain then stops as the window's close
// box stops it.
void QuitOnTerminationSignals(QCoreApplication &application)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, [] {
        char buffer[16];
        while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        QCoreApplication::quit();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    // A file-size limit (ulimit -f, LimitFSIZE=) then fails a log write, which is
    // reported like a full disk, instead of ending the program.
    std::signal(SIGXFSZ, SIG_IGN);
    const movra::CommandLine line = movra::ParseCommandLine(argc, argv);
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", argv[0], line.error.c_str(),
                     argv[0]);
        return 2;
    }
    if (line.help) {
        std::fputs(movra::UsageText(argv[0]).c_str(), stdout);
        return 0;
    }
    if (line.version) {
        std::fputs(movra::VersionText().c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "%s: running without a window in %s; SIGTERM or Ctrl-C ends it\n", argv[0],
                 movra::WorkingDirectory().c_str());

    int qtArgc = 1; // the options above are ours, not Qt's
    QCoreApplication application(qtArgc, argv);
    QuitOnTerminationSignals(application);
    movra::DayFileRetention retention(line.keepDays); // stopped when the program ends
    retention.Start();

    movra::AlarmChain chain;
    {
        // Both tell about the chain's run and go before it: the library has stopped
        // calling by the time they are removed.
        const movra::StderrJournal journal(chain.m_status);
        const movra::ServiceNotifier notifier(chain.m_status, chain.m_handling);
        movra::WriteTrouble::SetObserver([&chain](const std::string &kind, const std::string &problem) {
            chain.m_status.WriteProblem(kind, problem);
        });

        chain.OpenStartLog();
        movra::ReadConfig(chain);
        chain.StartForwarding();
        chain.InitLibrary();
        // The window connects with what its fields show; so does the service.
        chain.Connect(movra::ConnectionFieldText(chain.m_strIp).c_str(),
                      movra::ConnectionFieldText(chain.m_strPort).c_str(),
                      movra::ConnectionFieldText(chain.m_strTimeout).c_str());
        chain.CloseStartLog();
        chain.m_status.StartupDone();

        QCoreApplication::exec();
        chain.Stop();
        movra::WriteTrouble::SetObserver(nullptr);
    }
    return 0;
}
