// Whether the chain is stuck: a message (or a block of the waiting clock) in
// handling that has made no progress for a while, such as a data log on a file
// system that stopped answering. The service's watchdog pings stop then, so
// systemd restarts a hung program instead of keeping it.
//
// Threads: Began, Progressed and Ended on the thread that handles, under the
// chain's message lock; SinceProgress from any thread (lock-free).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace movra {

class HandlingWatch {
public:
    using Clock = std::chrono::steady_clock;

    void Began() { m_lastProgress.store(Nanos(Clock::now())); }
    // A step of a long handling finished (a post, a forward): it is not stuck.
    void Progressed()
    {
        if (m_lastProgress.load() != 0)
            m_lastProgress.store(Nanos(Clock::now()));
    }
    void Ended() { m_lastProgress.store(0); }

    // How long the handling in progress has gone without progress; nothing while
    // nothing is handled.
    std::optional<Clock::duration> SinceProgress(Clock::time_point now = Clock::now()) const
    {
        const std::int64_t last = m_lastProgress.load();
        if (last == 0)
            return std::nullopt;
        return std::chrono::nanoseconds(Nanos(now) - last);
    }

private:
    static std::int64_t Nanos(Clock::time_point when)
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    }

    std::atomic<std::int64_t> m_lastProgress{0}; // steady nanoseconds; 0 while idle
};

} // namespace movra
