#include "platform/winapp.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>

#include "platform/codepage.h"
#include "platform/dialog.h"

namespace movra {

namespace {

CWinApp *g_app = nullptr;
int g_signalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int)
{
    const char byte = 1;
    const ssize_t ignored = ::write(g_signalPipe[1], &byte, 1);
    (void)ignored;
}

// SIGTERM and SIGINT end the program as the close box does: the handler only
// wakes the window's thread, which closes the dialogs from its event loop.
void InstallTerminationHandlers(QApplication &application)
{
    if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &application);
    QObject::connect(notifier, &QSocketNotifier::activated, &application, []() {
        char buffer[16];
        while (::read(g_signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        CDialog::CloseAllRunning();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

CWinApp::CWinApp()
{
    g_app = this;
}

CWinApp::~CWinApp()
{
    if (g_app == this)
        g_app = nullptr;
}

void CWinApp::SetRegistryKey(const char *key)
{
    m_registryKey = key ? key : "";
    QCoreApplication::setOrganizationName(QStringFromGbk(m_registryKey));
}

CWinApp *AfxGetApp()
{
    return g_app;
}

void AfxEnableControlContainer() {}

bool InitCommonControlsEx(const INITCOMMONCONTROLSEX *init)
{
    return init != nullptr;
}

int AfxWinMain(int &argc, char **argv)
{
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    InstallTerminationHandlers(application);
    CWinApp *app = AfxGetApp();
    if (app)
        app->InitInstance();
    return 0;
}

} // namespace movra
