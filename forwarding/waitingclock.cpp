#include "forwarding/waitingclock.h"

#include <utility>

#include "platform/stopthread.h"

namespace movra {

WaitingClock::~WaitingClock()
{
    Stop();
}

void WaitingClock::Start(Check check)
{
    if (m_thread.joinable())
        return;
    m_check = std::move(check);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_woken = true;
    }
    m_thread = std::thread([this] { Run(); });
}

void WaitingClock::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_one();
}

void WaitingClock::WakeBy(SteadyTime due)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next && *m_next <= due)
            return; // it looks by then already
        m_next = due;
    }
    m_wake.notify_one();
}

void WaitingClock::Stop()
{
    StopThread(m_mutex, m_stopping, m_wake, m_thread);
}

void WaitingClock::Run()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Until woken, or until the moment to look comes (which WakeBy may bring forward).
        while (!m_stopping && !m_woken && !(m_next && std::chrono::steady_clock::now() >= *m_next)) {
            if (m_next)
                m_wake.wait_until(lock, *m_next);
            else
                m_wake.wait(lock);
        }
        if (m_stopping)
            return;
        m_woken = false;
        m_next.reset();
        lock.unlock();
        const std::optional<SteadyTime> next = m_check(std::chrono::steady_clock::now());
        lock.lock();
        // A WakeBy during the check may have asked for an earlier look.
        if (next && (!m_next || *next < *m_next))
            m_next = next;
    }
}

} // namespace movra
