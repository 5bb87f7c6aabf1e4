#include "hostlink/intake.h"

#include "forwarding/alarmchain.h"
#include "forwarding/custody.h"
#include "hostlink/MovraClientCustody.h"
#include "hostlink/linkstate.h"

namespace movra {

void ClientDataCallback(const char *text, int value)
{
    if (g_pChain)
        g_pChain->OnClientData(text, value);
}

void AlarmChain::OnClientData(const char *text, int /*value*/)
{
    // The window lists it (the service keeps no list); then it is handled either way.
    if (m_view)
        m_view->ShowMessage(text);
    m_status.CountMessage();
    std::string reason;
    switch (ReadLinkStateNotice(text, &reason)) {
    case LinkStateNotice::Lost:
        m_status.LinkLost(reason);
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
