// The application object: runs the main dialog modally, then ends the program.
#pragma once

#include "platform/winapp.h"

namespace movra {

class CMovraClientDemoApp : public CWinApp {
public:
    CMovraClientDemoApp();
    bool InitInstance() override;
};

} // namespace movra
