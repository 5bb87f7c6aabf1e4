// The forwarding thread: first posts of alarms in custody, one at a time in the
// order they were queued, so the library's thread never waits on the service.
//
// Threads: Post from any thread (it only queues); Stop on the owner's thread. The
// finished callback runs on the poster's thread, after each post, without the
// poster's lock held; it is not called for a post cut short by Stop (that alarm
// stays in custody and is posted after the next start).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "forwarding/reportalarm.h"

namespace movra {

class HandlingWatch;

class Poster {
public:
    struct Job {
        std::string id;   // the alarm's id in custody
        std::string json; // the enriched alarm's JSON in UTF-8
    };
    using Finished = std::function<void(const Job &job, const std::string &body, const FirstPost &post)>;

    // `beforePost` runs on the poster's thread before each post (the alarm must be on
    // disk before it may reach the service); may be empty.
    Poster(PostTarget target, Finished finished, std::function<void()> beforePost = {},
           HandlingWatch *progress = nullptr);
    ~Poster();
    Poster(const Poster &) = delete;
    Poster &operator=(const Poster &) = delete;

    void Start();
    void Post(Job job);
    // Cuts a post in flight short (within about a second) and ends the thread; the
    // jobs still queued are dropped.
    void Stop();

    // Jobs queued or in flight.
    std::size_t Pending() const;

private:
    void Run();

    const PostTarget m_target;
    const Finished m_finished;
    const std::function<void()> m_beforePost;
    HandlingWatch *const m_progress;
    mutable std::mutex m_mutex; // guards the queue, m_busy and m_stopping
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    bool m_busy = false;
    bool m_stopping = false;
    std::atomic<bool> m_abort{false}; // read by the transfer without the lock
    std::thread m_thread;
};

} // namespace movra
