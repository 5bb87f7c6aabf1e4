// The content viewer: one listed message shown whole, wrapped, in a modal window.
// It reads the message from the main dialog's content buffer when it opens.
#pragma once

#include "platform/dialog.h"
#include "platform/wnd.h"
#include "resources/resourceids.h"

namespace movra {

class CDlgShowText : public CDialog {
public:
    enum { IDD = IDD_DLG_SHOWTEXT };
    static constexpr const char *kClassName = "CDlgShowText";

    explicit CDlgShowText(CWnd *pParent = nullptr);
    ~CDlgShowText() override;

    void DoDataExchange(CDataExchange *pDX) override;
    bool OnInitDialog() override;

    CEdit m_editShowText;
};

} // namespace movra
