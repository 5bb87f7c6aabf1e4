// The program: the application object and the process entry.
#include <csignal>
#include <cstdio>

#include <QByteArray>
#include <QtGlobal>

#include "logging/retention.h"
#include "shell/commandline.h"
#include "shell/journal.h"
#include "shell/movraclientdemo.h"

movra::CMovraClientDemoApp theApp;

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
    if (line.headless) {
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen")); // the same program and files, no window
        std::fprintf(stderr, "%s: running without a window in %s; SIGTERM or Ctrl-C ends it\n", argv[0],
                     movra::WorkingDirectory().c_str());
    } else if (!movra::DisplayAvailable()) {
        std::fprintf(stderr, "%s: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set);\n"
                             "use --headless to run without a window\n",
                     argv[0]);
        return 1;
    }
    movra::DayFileRetention retention(line.keepDays); // stopped when the program ends
    retention.Start();
    theApp.m_bHeadless = line.headless;
    movra::QuietRuntimeDirWarning();
    int qtArgc = 1; // the options above are ours, not Qt's
    return movra::AfxWinMain(qtArgc, argv);
}
