// The application object of a dialog program and the process entry around it.
#pragma once

#include <string>

namespace movra {

class CDialog;

class CWinApp {
public:
    CWinApp();
    virtual ~CWinApp();
    CWinApp(const CWinApp &) = delete;
    CWinApp &operator=(const CWinApp &) = delete;

    // Runs the program; returning false ends it without a message loop of its own.
    virtual bool InitInstance() { return false; }

    // Settings would live under this key; nothing is stored there.
    void SetRegistryKey(const char *key);
    const std::string &RegistryKey() const { return m_registryKey; }

    CDialog *m_pMainWnd = nullptr;

private:
    std::string m_registryKey;
};

CWinApp *AfxGetApp();

// Hosting of controls that the toolkit's widgets need no set-up for.
void AfxEnableControlContainer();

struct INITCOMMONCONTROLSEX {
    unsigned dwSize;
    unsigned dwICC;
};
constexpr unsigned ICC_WIN95_CLASSES = 0xFF;
bool InitCommonControlsEx(const INITCOMMONCONTROLSEX *init);

// Creates the Qt application, turns SIGTERM and SIGINT into the close box of
// every running dialog, runs the application object's InitInstance and returns
// the process exit status.
int AfxWinMain(int &argc, char **argv);

} // namespace movra
