// The About box, opened from the system menu.
#pragma once

#include "platform/dialog.h"
#include "resources/resourceids.h"

namespace movra {

class CAboutDlg : public CDialog {
public:
    enum { IDD = IDD_ABOUTBOX };
    CAboutDlg();
    ~CAboutDlg() override;

    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange *pDX) override;
};

} // namespace movra
