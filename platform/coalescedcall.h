// A call that many requests, from any thread, turn into one run per period on the
// thread that owns the object (the window's): a flood of changes costs the caller
// one atomic flag test each, and the owner one run per period.
#pragma once

#include <atomic>
#include <functional>

#include <QTimer>

namespace movra {

class CoalescedCall {
public:
    // Construct and destroy on the owning thread. `work` runs there, periodMs
    // after the first request that found no run pending.
    CoalescedCall(int periodMs, std::function<void()> work);
    CoalescedCall(const CoalescedCall &) = delete;
    CoalescedCall &operator=(const CoalescedCall &) = delete;

    // Any thread. What changed before a request is seen by the run it leads to:
    // the pending flag is cleared before the work runs, so a change made during
    // the run asks for another one.
    void Request();

private:
    const std::function<void()> m_work;
    QTimer m_timer; // owning thread only; also the context of queued starts, which
                    // are dropped when the object goes
    std::atomic<bool> m_pending{false};
};

} // namespace movra
