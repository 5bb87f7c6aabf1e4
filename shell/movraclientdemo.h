// The application object: runs the main dialog modally, then ends the program.
#pragma once

#include "platform/winapp.h"

namespace movra {

class CMovraClientDemoApp : public CWinApp {
public:
    CMovraClientDemoApp();
    bool InitInstance() override;

    // Without a window, for service use: the service notifications are sent.
    bool m_bHeadless = false;
};

} // namespace movra
