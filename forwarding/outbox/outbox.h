// Retries of failed posts ("retry": "on" in config.json). The first post of an alarm
// is made as always; when it fails, its body waits in the outbox on disk and a
// sender thread of its own posts it again, oldest first, until the service answers
// 2xx. Only then is the file removed. Each retry carries the header
// "X-Movra-Alarm-Id: <id>" (the file name) so the service can drop a duplicate.
//
// Threads: AfterFirstTry runs on the thread that made the first post (the library's
// callback thread) and only writes a file and wakes the sender; the network is
// touched by the sender thread alone. Status may be read from any thread.
// Shutdown: Stop (or the destructor) wakes the sender, abandons a retry in flight
// at once and joins; what waits stays on disk for the next start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/outbox/outboxstore.h"
#include "forwarding/http/post.h"
#include "forwarding/http/posttarget.h"
#include "logging/journalline.h"
#include "status/statusboard.h"

namespace movra {

// Wait before the next try after `failures` failed tries in a row (1 = the first
// try failed): base doubling per failure up to 60 s, then scaled into 80-100 % of
// that by `jitter` in [0, 1] so several programs do not retry in step.
std::chrono::milliseconds RetryDelay(int failures, double jitter,
                                     std::chrono::milliseconds base = std::chrono::seconds(1));

// What the outbox shows: for the status line or a journal line.
struct OutboxStatus {
    std::size_t waiting = 0; // alarms in the outbox
    unsigned long long delivered = 0; // by retries since the start
    std::time_t oldestKept = 0;       // when the oldest waiting alarm was kept; 0 when none waits
    std::string lastRetry;   // "HTTP 200", "HTTP 500", a libcurl error text; empty before the first retry
    std::string problem;     // why the latest alarm could not be kept, empty when it could
};

// The outbox's status as the status board keeps it.
StatusFacts::Retries RetriesFacts(const OutboxStatus &status);

class Outbox {
public:
    using Journal = std::function<void(JournalPriority priority, const std::string &line)>;
    // Told the new status after each change, on the thread that made it, without
    // the outbox's lock held.
    using StatusChanged = std::function<void(const OutboxStatus &status)>;
    // Told after a retry that shows whether the certificates are right: the plain
    // problem (CertificateProblem) when one failed because of them, empty when the
    // service answered. On the sender's thread, without the outbox's lock held.
    using CertificateChecked = std::function<void(const std::string &problem)>;

    // Writes one journal line, prefixed with "outbox: ".
    static void StderrJournal(JournalPriority priority, const std::string &line);

    // `directory` usually "outbox" in the working directory; `target` where and how
    // retries go (the first post's URL, TLS settings and Authorization header).
    Outbox(const std::string &directory, PostTarget target, Journal journal = StderrJournal,
           StatusChanged statusChanged = {}, CertificateChecked certificateChecked = {});
    ~Outbox();
    Outbox(const Outbox &) = delete;
    Outbox &operator=(const Outbox &) = delete;

    // Makes the directory, reports what an earlier run left and starts the sender,
    // which sends those leftovers at once.
    void Start();
    // Bounded by one poll of the transfer, not by its time limit.
    void Stop();

    // The id of an alarm about to be posted for the first time: its first post and
    // every retry carry it, so the service can drop a repeat of a post it took but
    // answered too late.
    std::string NewId() { return m_store.NewId(); }

    // After the first post of an alarm: `failure` is empty when the service took it
    // (then a sender in back-off tries again now), otherwise why not, and `body`
    // is kept for retries under `id` (from NewId; a new one when empty). Returns
    // false when it could not be kept (reported, with `stillHeld` saying where the
    // alarm still is, e.g. "it stays in custody and is posted again in 2 s"; when
    // empty, nowhere but in the forward record).
    bool AfterFirstTry(const std::string &body, const std::string &failure, std::string id = std::string(),
                       const std::string &stillHeld = std::string());

    OutboxStatus Status() const;
    const OutboxStore &Store() const { return m_store; }

private:
    void Run();
    // Lists the directory into m_queue (with what was kept meanwhile) and sets the
    // count; reports entries that are no file to send. The listing's error, if any.
    std::string Relist();
    // Sets the status's oldestKept from m_queue; true when it changed. Sender thread.
    bool NoteOldest();
    // Adds the alarms kept since the sender last looked to m_queue.
    void TakeKept();
    bool Deliver(const std::string &id);
    void ReportHourOld();
    // A journal line; the status may have changed with it.
    void Report(JournalPriority priority, const std::string &line);
    void StatusMayHaveChanged();
    // Waits until `until` or a stop; true when stopping.
    bool WaitUntil(std::chrono::steady_clock::time_point until);

    OutboxStore m_store;
    const PostTarget m_target;
    const Journal m_journal;
    const StatusChanged m_statusChanged;
    const CertificateChecked m_certificateChecked;
    RetryTransfers m_transfers; // the sender's; woken by Stop
    std::string m_tlsStamp;  // sender thread: the TLS files as the last retry found them

    // Guards everything below; a leaf lock (AfterFirstTry under the message lock): the
    // store, the transfers and the callbacks are called without it.
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_kept = false;       // a first try failed since the sender last looked
    bool m_serviceUp = false;  // a first try went through since the sender last looked
    std::set<std::string> m_keeping;     // ids AfterFirstTry is writing a file for
    std::vector<std::string> m_justKept; // ids kept since the sender last took them
    OutboxStatus m_status;
    std::atomic<bool> m_abort{false}; // read by the transfer loop without the lock
    std::thread m_sender;

    // Sender thread only.
    std::set<std::string> m_queue;       // the ids to send, oldest first: the last listing and those kept since
    std::string m_hourCheckedThrough;    // m_queue up to this id is known to be an hour old
    int m_failures = 0;                  // failed tries of the oldest alarm in a row
    std::set<std::string> m_hourReported; // ids already reported as waiting an hour
    std::set<std::string> m_skipReported; // ids left alone as no file to send, reported while they stay
};

// The outbox of the working directory, started, when `retry` (config.json's
// "retry") is "on"; nothing otherwise (a value that is neither "on", "off" nor empty
// is said at start, with the other mistakes of config.json).
std::unique_ptr<Outbox> StartOutboxWhenOn(const std::string &retry, const PostTarget &target,
                                          Outbox::StatusChanged statusChanged = {},
                                          Outbox::CertificateChecked certificateChecked = {});

} // namespace movra
