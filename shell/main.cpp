// The program: the application object and the process entry.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <QByteArray>
#include <QtGlobal>

#include "logging/retention.h"
#include "shell/commandline.h"
#include "shell/journal.h"
#include "shell/movraclientdemo.h"

movra::CMovraClientDemoApp theApp;

int main(int argc, char **argv)
{
    std::optional<int> ended;
    const movra::CommandLine line = movra::ReadCommandLine(argc, argv, ended);
    if (ended)
        return *ended;
    if (line.headless || line.checkConfig) {
        // The service without a window is a program of its own that loads no widget,
        // GUI, font or X library: it takes over this process with the same arguments.
        const std::string service = movra::ServiceProgramPath();
        std::vector<char *> args{const_cast<char *>("movra-service")};
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], "--headless") != 0)
                args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(service.c_str(), args.data());
        std::fprintf(stderr, "%s: cannot run %s: %s\n", argv[0], service.c_str(), std::strerror(errno));
        return 1;
    }
    for (const auto &[given, option] : {std::pair{!line.metrics.empty(), "--metrics"},
                                        std::pair{line.requireConfig, "--require-config"}}) {
        if (given) {
            std::fprintf(stderr, "%s: %s is for the program without a window: add --headless\n"
                                 "Try '%s --help' for more information.\n",
                         argv[0], option, argv[0]);
            return 2;
        }
    }
    if (!movra::DisplayAvailable()) {
        std::fprintf(stderr, "%s: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are not set);\n"
                             "use --headless to run without a window\n",
                     argv[0]);
        return 1;
    }
    movra::DayFileRetention retention(line.keepDays); // stopped when the program ends
    retention.Start();
    movra::QuietRuntimeDirWarning();
    int qtArgc = 1; // the options above are ours, not Qt's
    return movra::AfxWinMain(qtArgc, argv);
}
