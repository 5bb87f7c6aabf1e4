/*
 * Runs jobs one at a time on a single worker thread. Post appends to a queue and PostLater files a
 * job under its due time; Run moves what has fallen due to the queue's front, takes one job and
 * calls the step with the mutex released. Once Stop has set m_stopping nothing resets it, so later
 * jobs are dropped and the poster cannot be started again.
 */
#include "forwarding/poster.h"

#include <utility>

namespace movra {

Poster::Poster(Step step) : m_step(std::move(step)) {}

Poster::~Poster()
{
    Stop();
}

void Poster::Start()
{
    // A thread whose step returned false stays joinable until Stop joins it, so Start does not
    // replace it.
    if (m_thread.joinable())
        return;
    m_thread = std::thread([this] { Run(); });
}

void Poster::Post(Job job)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_queue.push_back(std::move(job));
    }
    m_wake.notify_one();
}

void Poster::PostLater(Job job, std::chrono::milliseconds delay)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_later.emplace(std::chrono::steady_clock::now() + delay, std::move(job));
    }
    m_wake.notify_one();
}

void Poster::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so the worker cannot miss it between its check and its wait.
        m_stopping = true;
    }
    m_abort = true;
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
}

std::size_t Poster::Pending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_queue.size() + m_later.size() + (m_busy ? 1 : 0);
}

void Poster::Run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_busy = false;
            for (;;) {
                const auto now = std::chrono::steady_clock::now();
                // Counting up keeps due order: with x queued and jobs due at 5 and 7, at time 8
                // the queue becomes 5, 7, x.
                for (std::size_t due = 0; !m_later.empty() && m_later.begin()->first <= now; ++due) {
                    m_queue.insert(m_queue.begin() + static_cast<std::ptrdiff_t>(due), std::move(m_later.begin()->second));
                    m_later.erase(m_later.begin());
                }
                if (m_stopping || !m_queue.empty())
                    break;
                if (m_later.empty())
                    m_wake.wait(lock);
                else
                    m_wake.wait_until(lock, m_later.begin()->first);
            }
            if (m_stopping)
                return;
            job = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
        }
        if (!m_step(job, m_abort))
            return;
    }
}

} // namespace movra
