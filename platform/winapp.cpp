#include "platform/winapp.h"

#include <QApplication>

#include "platform/codepage.h"
#include "platform/dialog.h"
#include "platform/terminationsignals.h"

namespace movra {

namespace {

CWinApp *g_app = nullptr;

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
    // SIGTERM and SIGINT end the program as the close box does: the window's thread
    // closes the dialogs from its event loop.
    OnTerminationSignals(&application, [] { CDialog::CloseAllRunning(); });
    CWinApp *app = AfxGetApp();
    if (app)
        app->InitInstance();
    return 0;
}

} // namespace movra
