// The alarms that wait for the host's area table. Every alarm message joins the
// queue with its own codes; a device-information reply forwards the ones of its
// host connection, oldest first, so a burst of alarms is neither lost nor posted
// twice.
//
// A host that does not answer must not strand them: the queue also keeps when the
// host was last asked for each connection's table, so the chain can ask once more
// after kRepeatAfter and forward an alarm without names once it has waited
// kGiveUpAfter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "hostlink/messageorigin.h"

namespace movra {

using SteadyTime = std::chrono::steady_clock::time_point;

struct WaitingAlarm {
    std::string text; // the raw alarm message, byte for byte
    std::int32_t connect = 0; // as the request was made: 0 for an alarm without one
    std::int32_t eventFlag = 0;
    std::int32_t partCode = 0;
    std::int32_t guardCode = 0;
    SteadyTime since{};        // when it joined the queue (its own request)
    bool askedAgain = false;   // the one repeated request for it has been made
    std::string custodyId;     // its id in the custody journal; empty when not in custody
    // The message it came in while its host waits to hear it arrived (known): settled
    // once the alarm is posted. Nothing for an alarm in custody (its host heard once
    // it was on disk) or from a host that does not number its messages.
    MessageOrigin receipt;
    bool resumed = false; // left in custody by an earlier run: never pushed out by a newer alarm
};

// What is due at a moment: requests to repeat and alarms that waited too long.
struct WaitingAlarmsDue {
    std::vector<std::int32_t> askAgain;  // connections, in the order their oldest alarm came
    std::deque<WaitingAlarm> giveUp;     // taken out of the queue, oldest first
};

// Not locked: the chain's message lock guards it, except AnyWaiting and JoinedWithin.
class WaitingAlarms {
public:
    // Far more than an intrusion trips at once; a full queue means the host does not answer.
    static constexpr std::size_t kCapacity = 1024;
    // No reply this long after the latest request for a connection: ask once more.
    static constexpr std::chrono::seconds kRepeatAfter{10};
    // An alarm that has waited this long is forwarded without names.
    static constexpr std::chrono::seconds kGiveUpAfter{30};

    // Adds the alarm last. When kCapacity alarms of this run wait, the oldest of them
    // comes back out to make room; the caller forwards it at once. Resumed alarms
    // (any number of them) wait their 30 s whatever comes.
    std::optional<WaitingAlarm> Add(WaitingAlarm alarm);

    // The host was asked for this connection's table at `when` (whatever the result).
    void Asked(std::int32_t connect, SteadyTime when);

    // Every waiting alarm, oldest first; the queue is empty afterwards.
    std::deque<WaitingAlarm> TakeAll();
    // The waiting alarms of one connection, oldest first; the others stay.
    std::deque<WaitingAlarm> TakeConnect(std::int32_t connect);

    // The connections alarms wait for, each once, in the order of their oldest alarm.
    std::vector<std::int32_t> Connects() const;

    // What is due at `now`. The repeats are marked as made: the caller makes them.
    WaitingAlarmsDue TakeDue(SteadyTime now);
    // The next moment something falls due; nothing while the queue is empty.
    std::optional<SteadyTime> NextDue() const;

    std::size_t Size() const { return m_alarms.size(); }
    // Any thread: whether an alarm waits, as of the last change.
    bool AnyWaiting() const { return m_anyWaiting.load(std::memory_order_relaxed); }
    // Any thread: whether an alarm joined the queue less than `span` before `now`.
    bool JoinedWithin(std::chrono::steady_clock::duration span,
                      SteadyTime now = std::chrono::steady_clock::now()) const
    {
        const auto last = m_lastJoined.load(std::memory_order_relaxed);
        return last != 0 && now.time_since_epoch().count() - last < span.count();
    }

private:
    struct Connection {
        SteadyTime lastAsked{};
        std::size_t waiting = 0;
    };
    SteadyTime RepeatDue(const WaitingAlarm &alarm) const;
    // Keeps the per-connection records in step with the queue.
    void Joined(const WaitingAlarm &alarm);
    void Left(const WaitingAlarm &alarm);

    // Updates what AnyWaiting says; every change of the queue ends with it.
    void Changed() { m_anyWaiting.store(!m_alarms.empty(), std::memory_order_relaxed); }

    std::deque<WaitingAlarm> m_alarms;
    std::size_t m_ofThisRun = 0; // the alarms in m_alarms that were not resumed
    std::map<std::int32_t, Connection> m_connections; // those with alarms waiting
    std::atomic<bool> m_anyWaiting{false};
    std::atomic<SteadyTime::rep> m_lastJoined{0}; // steady clock ticks; 0 before the first
};

} // namespace movra
