/*
 * Keeps alarms in arrival order together with one record per connection, holding how many of its
 * alarms wait and when its table was last asked for. Joined and Left must be called for each alarm
 * that enters or leaves, or the records and the count behind the capacity limit drift from the
 * queue; TakeAll resets both at once instead. TakeDue and NextDue work out from these times when
 * to ask again and when to give up.
 */
#include "forwarding/waitingalarms.h"

#include <algorithm>
#include <utility>

namespace movra {

void WaitingAlarms::Joined(const WaitingAlarm &alarm)
{
    Connection &connection = m_connections[alarm.connect];
    ++connection.waiting;
    if (!alarm.resumed)
        ++m_ofThisRun;
    // The alarm's own request counts as the latest for its connection.
    connection.lastAsked = std::max(connection.lastAsked, alarm.since);
}

void WaitingAlarms::Left(const WaitingAlarm &alarm)
{
    if (!alarm.resumed)
        --m_ofThisRun;
    const auto found = m_connections.find(alarm.connect);
    // The record goes with its last alarm, so the map's size is the number of distinct connections
    // waiting, which Connects relies on.
    if (found != m_connections.end() && --found->second.waiting == 0)
        m_connections.erase(found);
}

std::optional<WaitingAlarm> WaitingAlarms::Add(WaitingAlarm alarm)
{
    std::optional<WaitingAlarm> pushedOut;
    if (!alarm.resumed && m_ofThisRun >= kCapacity) {
        // The search cannot fail: a full count means at least one alarm that was not resumed is in
        // the queue.
        const auto oldest = std::find_if(m_alarms.begin(), m_alarms.end(),
                                         [](const WaitingAlarm &waiting) { return !waiting.resumed; });
        pushedOut = std::move(*oldest);
        m_alarms.erase(oldest);
        Left(*pushedOut);
    }
    // Must come before the move below, which may leave the alarm's fields emptied.
    Joined(alarm);
    m_alarms.push_back(std::move(alarm));
    Changed();
    m_lastJoined.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return pushedOut;
}

void WaitingAlarms::Asked(std::int32_t connect, SteadyTime when)
{
    // A connection without waiting alarms has no record, so asking for its table leaves no trace
    // here.
    const auto found = m_connections.find(connect);
    if (found != m_connections.end())
        found->second.lastAsked = std::max(found->second.lastAsked, when);
}

std::deque<WaitingAlarm> WaitingAlarms::TakeAll()
{
    m_connections.clear();
    m_ofThisRun = 0;
    std::deque<WaitingAlarm> taken = std::exchange(m_alarms, {});
    Changed();
    return taken;
}

std::deque<WaitingAlarm> WaitingAlarms::TakeConnect(std::int32_t connect)
{
    std::deque<WaitingAlarm> taken;
    std::deque<WaitingAlarm> kept;
    for (WaitingAlarm &alarm : m_alarms)
        (alarm.connect == connect ? taken : kept).push_back(std::move(alarm));
    m_alarms = std::move(kept);
    for (const WaitingAlarm &alarm : taken)
        Left(alarm);
    Changed();
    return taken;
}

std::vector<std::int32_t> WaitingAlarms::Connects() const
{
    std::vector<std::int32_t> connects;
    for (const WaitingAlarm &alarm : m_alarms) {
        if (connects.size() == m_connections.size())
            break;
        if (std::find(connects.begin(), connects.end(), alarm.connect) == connects.end())
            connects.push_back(alarm.connect);
    }
    return connects;
}

SteadyTime WaitingAlarms::RepeatDue(const WaitingAlarm &alarm) const
{
    const auto found = m_connections.find(alarm.connect);
    return (found != m_connections.end() ? found->second.lastAsked : alarm.since) + kRepeatAfter;
}

WaitingAlarmsDue WaitingAlarms::TakeDue(SteadyTime now)
{
    // An alarm that joins at 0 s has its repeat due at 10 s and is given up at 30 s. If another of
    // the same connection joins at 12 s, that one's repeat is due at 22 s, while the first still
    // leaves at 30 s.
    WaitingAlarmsDue due;
    // Oldest first: the alarms that waited too long are at the front.
    while (!m_alarms.empty() && m_alarms.front().since + kGiveUpAfter <= now) {
        due.giveUp.push_back(std::move(m_alarms.front()));
        m_alarms.pop_front();
        // Reads the alarm from its new place, since the queue's front has been moved from and
        // popped.
        Left(due.giveUp.back());
    }
    Changed();
    for (const WaitingAlarm &alarm : m_alarms) {
        if (alarm.askedAgain || RepeatDue(alarm) > now)
            continue;
        if (std::find(due.askAgain.begin(), due.askAgain.end(), alarm.connect) == due.askAgain.end())
            due.askAgain.push_back(alarm.connect);
    }
    if (due.askAgain.empty())
        return due;
    // One repeat answers for every alarm of the connection waiting now.
    for (WaitingAlarm &alarm : m_alarms)
        if (std::find(due.askAgain.begin(), due.askAgain.end(), alarm.connect) != due.askAgain.end())
            alarm.askedAgain = true;
    // Each connection listed still has an alarm in the queue, so the lookup finds its record and
    // creates none.
    for (const std::int32_t connect : due.askAgain)
        m_connections[connect].lastAsked = now;
    return due;
}

std::optional<SteadyTime> WaitingAlarms::NextDue() const
{
    if (m_alarms.empty())
        return std::nullopt;
    // The oldest alarm gives up first; a repeat may come sooner.
    SteadyTime next = m_alarms.front().since + kGiveUpAfter;
    // Alarms already asked for again have only their giving up left, so they cannot bring the
    // moment forward.
    for (const WaitingAlarm &alarm : m_alarms)
        if (!alarm.askedAgain)
            next = std::min(next, RepeatDue(alarm));
    return next;
}

} // namespace movra
