// movra-bench-bare-dialog [--stay]: the bare baseline of the program's window, a Qt
// dialog with a list and nothing else. Without --stay it ends as soon as the dialog
// has been shown, printing the CPU time it took ("cpu NS"; start-up baseline); with
// --stay it prints "shown" once shown and runs until SIGTERM (idle memory baseline).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <QApplication>
#include <QDialog>
#include <QListWidget>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_signalPair[2] = {-1, -1};

void OnTerm(int)
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = write(g_signalPair[0], &byte, 1);
}
} // namespace

int main(int argc, char **argv)
{
    const bool stay = argc > 1 && std::strcmp(argv[1], "--stay") == 0;
    QApplication app(argc, argv);
    QDialog dialog;
    auto *layout = new QVBoxLayout(&dialog);
    auto *list = new QListWidget(&dialog);
    layout->addWidget(list);
    dialog.resize(800, 600);
    dialog.show();

    socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPair);
    QSocketNotifier notifier(g_signalPair[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, &QApplication::quit);
    std::signal(SIGTERM, OnTerm);

    QTimer::singleShot(0, &app, [&] {
        if (!stay) {
            timespec cpu{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
            std::printf("cpu %lld\n", static_cast<long long>(cpu.tv_sec) * 1000000000LL + cpu.tv_nsec);
            std::fflush(stdout);
            app.quit();
            return;
        }
        std::puts("shown");
        std::fflush(stdout);
    });
    return app.exec();
}
