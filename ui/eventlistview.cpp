#include <cstring>

#include "shell/movraclientdemodlg.h"
#include "ui/dlgshowtext.h"

namespace movra {

void CMovraClientDemoDlg::OnLbnDblclkEventList()
{
    // The index and the line are read one right after the other on the window's
    // thread, so they belong to the same state of the list.
    const int nIndex = m_pListEvents ? m_pListEvents->GetCurSel() : -1;
    CDlgShowText dlg;
    if (nIndex >= 0 && m_pszShowText) {
        std::memset(m_pszShowText, 0, kShowTextBufferSize);
        // A line that does not fit is cut to the buffer less its terminating zero.
        m_pListEvents->GetText(nIndex, m_pszShowText, kShowTextBufferSize);
        dlg.DoModal();
    }
}

} // namespace movra
