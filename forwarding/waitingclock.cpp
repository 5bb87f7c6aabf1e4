#include "forwarding/waitingclock.h"

#include <utility>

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

void WaitingClock::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

void WaitingClock::Run()
{
    std::optional<SteadyTime> next;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            const auto due = [this] { return m_stopping || m_woken; };
            if (next)
                m_wake.wait_until(lock, *next, due);
            else
                m_wake.wait(lock, due);
            if (m_stopping)
                return;
            m_woken = false;
        }
        next = m_check(std::chrono::steady_clock::now());
    }
}

} // namespace movra
