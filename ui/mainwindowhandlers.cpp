// The main window's own handlers: each message listed, the export type drop-down
// and a double click on the event list.
#include <cstring>
#include <string>

#include "hostlink/hostlibrary.h"
#include "hostlink/intake.h"
#include "logging/daystamp.h"
#include "shell/movraclientdemodlg.h"
#include "ui/dlgshowtext.h"

namespace movra {

// The list keeps of each message exactly what the viewer's buffer can take.
static_assert(EventListStore::kMaxLineBytes == kShowTextBufferSize - 1);

// Called on the library's thread. The list's own lines are changed under its lock, so
// this thread never waits for the window to paint; the window shows the change at
// its next refresh. The test comes before the insertion: a list of 1024 lines still
// takes one more, and the next message empties it before it is itself listed. The
// status line then says so, so a line that vanished (a red alarm among them) is not
// missed unseen.
void CMovraClientDemoDlg::ShowMessage(const char *text)
{
    if (!m_pListEvents)
        return;
    const int count = m_pListEvents->GetCount();
    if (count > 1024 || m_pListEvents->GetTextBytes() > kListedTextBudget) {
        m_pListEvents->ResetContent();
        const std::string said = u8"事件列表已满，" + FormatLocalTime(Now(), "%H:%M:%S") + u8" 清空了 " +
                                 std::to_string(count) + u8" 条（所有消息都在当天的数据日志里）";
        m_chain.Status().Update([said](StatusFacts &facts) { facts.listEmptied = said; });
    }
    if (m_checkShowPrompt.GetCheck())
        m_pListEvents->InsertString(0, text);
}

// The drop-down's items are in export-type order: index 0 is type 1 (JSON),
// index 1 is type 2 (XML). The library's answer changes nothing on screen.
void CMovraClientDemoDlg::OnCbnSelchangeExportType()
{
    const int nSel = m_comboExportType.GetCurSel();
    hostlibrary::SetExportType(nSel + 1);
    m_chain.Status().FormatChosen(nSel == 1); // the chain reads JSON: under XML nothing is forwarded
}

void CMovraClientDemoDlg::OnLbnDblclkEventList()
{
    // The index and the line are read one right after the other on the window's
    // thread, so they belong to the same state of the list.
    const int nIndex = m_pListEvents ? m_pListEvents->GetCurSel() : -1;
    if (nIndex >= 0 && m_pszShowText) {
        std::memset(m_pszShowText, 0, kShowTextBufferSize);
        // A line that does not fit is cut to the buffer less its terminating zero.
        m_pListEvents->GetText(nIndex, m_pszShowText, kShowTextBufferSize);
        CDlgShowText dlg(m_pszShowText);
        dlg.DoModal();
    }
}

} // namespace movra
