#include "platform/coalescedcall.h"

#include <utility>

#include "platform/queuedcall.h"

namespace movra {

CoalescedCall::CoalescedCall(int periodMs, std::function<void()> work) : m_work(std::move(work))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(periodMs);
    QObject::connect(&m_timer, &QTimer::timeout, [this]() {
        m_pending.store(false);
        m_work();
    });
}

void CoalescedCall::Request()
{
    if (m_pending.exchange(true))
        return;
    // Only one start is ever queued (the flag stays set until the timeout), and the
    // single-shot timer is idle when it arrives.
    QueueSlotCall(&m_timer, "start");
}

} // namespace movra
