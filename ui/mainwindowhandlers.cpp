// The main window's own handlers: the export type drop-down and a double click on
// the event list.
#include <cstring>

#include "hostlink/MovraClient.h"
#include "shell/movraclientdemodlg.h"
#include "ui/dlgshowtext.h"

namespace movra {

// The list keeps of each message exactly what the viewer's buffer can take.
static_assert(EventListStore::kMaxLineBytes == kShowTextBufferSize - 1);

// The drop-down's items are in export-type order: index 0 is type 1 (JSON),
// index 1 is type 2 (XML). The library's answer changes nothing on screen.
void CMovraClientDemoDlg::OnCbnSelchangeExportType()
{
    const int nSel = m_comboExportType.GetCurSel();
    tarq_zavik_client_set_export_type(nSel + 1);
    m_status.FormatChosen(nSel == 1); // the chain reads JSON: under XML nothing is forwarded
}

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
