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
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "forwarding/reportalarm.h"
#include "hostlink/messageorigin.h"

namespace movra {

class HandlingWatch;

class Poster {
public:
    struct Job {
        std::string id;   // the alarm's id (in custody, or the one its posts carry)
        std::string json; // the enriched alarm's JSON in UTF-8
        MessageOrigin receipt; // settled once the service took it or it waits in the outbox
        int failures = 0;      // posts of it that were neither taken nor kept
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
    // The same after `delay`: an alarm whose post was neither taken nor kept in the
    // outbox (a full disk) is tried again while the program runs. Jobs due are posted
    // in the order they fell due, before newer ones queued meanwhile.
    void PostLater(Job job, std::chrono::milliseconds delay);
    // Cuts a post in flight short (within about a second) and ends the thread; the
    // jobs still queued or waiting to be tried again are dropped (they stay in custody).
    void Stop();

    // Jobs queued, in flight or waiting to be tried again.
    std::size_t Pending() const;

private:
    void Run();

    const PostTarget m_target;
    const Finished m_finished;
    const std::function<void()> m_beforePost;
    HandlingWatch *const m_progress;
    // Guards the queue, m_busy and m_stopping; a leaf lock (Post under the message
    // lock): the post and its callbacks run without it.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_queue;
    std::multimap<std::chrono::steady_clock::time_point, Job> m_later; // by when they are due
    bool m_busy = false;
    bool m_stopping = false;
    std::atomic<bool> m_abort{false}; // read by the transfer without the lock
    std::thread m_thread;
};

} // namespace movra
