#include "forwarding/waitingalarms.h"

#include <utility>

namespace movra {

std::optional<WaitingAlarm> WaitingAlarms::Add(WaitingAlarm alarm)
{
    std::optional<WaitingAlarm> pushedOut;
    if (m_alarms.size() >= kCapacity) {
        pushedOut = std::move(m_alarms.front());
        m_alarms.pop_front();
    }
    m_alarms.push_back(std::move(alarm));
    return pushedOut;
}

std::deque<WaitingAlarm> WaitingAlarms::TakeAll()
{
    return std::exchange(m_alarms, {});
}

} // namespace movra
