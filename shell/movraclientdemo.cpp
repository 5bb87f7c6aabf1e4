#include "shell/movraclientdemo.h"

#include "shell/journal.h"
#include "shell/movraclientdemodlg.h"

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
    // It tells about the dialog's run and goes before it: the library has stopped
    // calling by the time it is removed.
    const StderrJournal journal(dlg.m_chain.Status());
    m_pMainWnd = &dlg;
    dlg.DoModal();
    m_pMainWnd = nullptr;
    return false;
}

} // namespace movra
