// A thread that wakes when something about the waiting alarms falls due (a request
// to repeat, an alarm that waited too long) and has the chain do it, so alarms are
// not stranded while no message arrives.
//
// Threads: Start, Stop on the owner's thread; Wake and WakeBy from any thread, the
// chain's included (they take only the clock's own lock and never wait for the
// check). The check runs on the clock's thread without the clock's lock held.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "forwarding/waitingalarms.h"

namespace movra {

class WaitingClock {
public:
    // Does what is due at the moment given and returns the next moment anything is
    // due (nothing: sleep until woken).
    using Check = std::function<std::optional<SteadyTime>(SteadyTime now)>;

    WaitingClock() = default;
    ~WaitingClock();
    WaitingClock(const WaitingClock &) = delete;
    WaitingClock &operator=(const WaitingClock &) = delete;

    void Start(Check check);
    // Something changed: look again at what is due.
    void Wake();
    // Something falls due at `due`: look by then. No check runs sooner because of it,
    // so the chain can say so while it holds its message lock for a new alarm without
    // the clock's check then waiting for that lock.
    void WakeBy(SteadyTime due);
    // Returns once a check in progress has ended; no check runs after.
    void Stop();

private:
    void Run();

    Check m_check;
    // Guards the flags and m_next; a leaf lock, taken under the message lock (Wake,
    // WakeBy). The clock's thread lets it go before the check, which takes the message lock.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;
    bool m_stopping = false;
    std::optional<SteadyTime> m_next; // when to check next; nothing: when woken
    std::thread m_thread;
};

} // namespace movra
