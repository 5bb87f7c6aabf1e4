// The forwarding thread: performs the posts of alarms in custody, one at a time in the
// order they were queued, so the library's thread never waits on the service. What a
// post is and what follows it is the chain's one posting step (forwarding/reportalarm.cpp);
// this only says on which thread and when.
//
// Threads: Post and PostLater from any thread (they only queue); Stop on the owner's
// thread. The step runs on the poster's thread without the poster's lock held. A
// post that Stop cuts short (the step says so) ends the thread: that alarm stays in
// custody, or with its host, and is posted after the next start.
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

#include "hostlink/messageorigin.h"

namespace movra {

// One alarm to post: what the posting step needs, wherever it runs.
struct PostJob {
    std::string id;        // the id its posts carry (its id in custody, when it is there)
    std::string json;      // the enriched alarm's JSON in UTF-8
    MessageOrigin receipt; // the message it came in, when its host has not heard yet that it arrived
    bool inCustody = false; // on disk in custody, which it leaves once taken or kept
    int failures = 0;       // posts of it that were neither taken nor kept
};

class Poster {
public:
    using Job = PostJob;
    // Performs one job; `abort` is set by Stop. Returns false when the post was cut short.
    using Step = std::function<bool(const Job &job, const std::atomic<bool> &abort)>;

    explicit Poster(Step step);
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
    // jobs still queued or waiting to be tried again are dropped (they stay in custody,
    // or with their host).
    void Stop();

    // Jobs queued, in flight or waiting to be tried again.
    std::size_t Pending() const;

private:
    void Run();

    const Step m_step;
    // Guards the queue, m_busy and m_stopping; a leaf lock (Post under the message
    // lock): the step runs without it.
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
