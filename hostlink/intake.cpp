#include "hostlink/intake.h"

#include "forwarding/custody.h"
#include "hostlink/MovraClientCustody.h"
#include "hostlink/linkstate.h"

#include "shell/movraclientdemodlg.h"

namespace movra {

void ClientDataCallback(const char *text, int value)
{
    if (g_pMainDlg)
        g_pMainDlg->OnClientData(text, value);
}

void CMovraClientDemoDlg::OnClientData(const char *text, int /*value*/)
{
    // The list's own lines are changed under its lock, so this thread never waits
    // for the window to paint; the window shows the change at its next refresh.
    if (m_pListEvents) {
        if (m_pListEvents->GetCount() > 1024 || m_pListEvents->GetTextBytes() > kListedTextBudget)
            m_pListEvents->ResetContent();
        if (m_checkShowPrompt.GetCheck())
            m_pListEvents->InsertString(0, text);
    }
    m_status.CountMessage();
    switch (ReadLinkStateNotice(text)) {
    case LinkStateNotice::Lost:
        m_status.LinkLost();
        break;
    case LinkStateNotice::Restored:
        m_status.LinkRestored();
        break;
    case LinkStateNotice::None:
        break;
    }
    if (!m_custody) {
        DealJSONData(text);
        return;
    }
    // In custody: which host and message this is, so that one the host sends again
    // is recognised; the host hears it arrived once it is on disk.
    MessageOrigin origin;
    unsigned long long host = 0;
    unsigned long long seq = 0;
    if (tarq_zavik_client_get_message_origin && tarq_zavik_client_get_message_origin(&host, &seq) == 1)
        origin = MessageOrigin{true, host, seq};
    DealJSONDataFrom(text, origin);
    m_custody->Handled(origin);
}

} // namespace movra
