// The content viewer: one listed message shown whole, wrapped, in a modal window.
// It shows the text it is given (the main dialog's content buffer), which must stay
// as it is while the viewer is open.
#pragma once

#include "platform/dialog.h"
#include "platform/wnd.h"
#include "resources/resourceids.h"

namespace movra {

class CDlgShowText : public CDialog {
public:
    enum { IDD = IDD_DLG_SHOWTEXT };
    static constexpr const char *kClassName = "CDlgShowText";

    explicit CDlgShowText(const char *text = nullptr, CWnd *pParent = nullptr);
    ~CDlgShowText() override;

    void DoDataExchange(CDataExchange *pDX) override;
    bool OnInitDialog() override;

    CEdit m_editShowText;

private:
    const char *m_text;
};

} // namespace movra
