#include "shell/movraclientdemo.h"

#include <memory>

#include "shell/journal.h"
#include "shell/movraclientdemodlg.h"
#include "shell/servicenotify.h"

namespace movra {

CMovraClientDemoApp::CMovraClientDemoApp() = default;

bool CMovraClientDemoApp::InitInstance()
{
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinApp::InitInstance();
    AfxEnableControlContainer();
    SetRegistryKey("应用程序向导生成的本地应用程序");

    CMovraClientDemoDlg dlg;
    // Both tell about the dialog's run and go before it: the library has stopped
    // calling by the time they are removed.
    const StderrJournal journal(dlg.m_chain.m_status);
    std::unique_ptr<ServiceNotifier> notifier;
    if (m_bHeadless)
        notifier = std::make_unique<ServiceNotifier>(dlg.m_chain.m_status, dlg.m_chain.m_handling);
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}

} // namespace movra
