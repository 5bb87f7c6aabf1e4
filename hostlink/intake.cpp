#include "hostlink/intake.h"

#include "forwarding/alarmchain.h"
#include "hostlink/linkstate.h"

namespace movra {

void AlarmChain::OnClientData(const char *text, int /*value*/)
{
    // Which host and message this is, when the host numbers its messages and the
    // program tells it when they arrived: a message it sends again is recognised.
    const MessageOrigin origin = m_receipts.OriginOfDelivery();
    // A stop takes no new message its host keeps: it comes again to the next start.
    if (origin.known && Stopping())
        return;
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
    DealJSONDataFrom(text, origin);
}

} // namespace movra
