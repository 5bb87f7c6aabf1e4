#include "platform/coalescedcall.h"

#include <utility>

#include <QMetaObject>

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
    QMetaObject::invokeMethod(
        &m_timer,
        [this]() {
            if (!m_timer.isActive())
                m_timer.start();
        },
        Qt::QueuedConnection);
}

} // namespace movra
