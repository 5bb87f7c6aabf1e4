// Custody of alarms ("retry": "on"): each alarm the library hands over is written to
// the journal before the host is told it arrived, and stays there until the
// service took it or its body waits in the outbox. The host is told with one
// acknowledgement per group of messages, once a sync has put them on disk (a group
// commit), when the library can defer acknowledgements; with a library that has
// only the eight calls, each alarm is synced before its callback returns.
//
// Threads: Keep, Handled and AlreadySeen on the thread that handles messages (the
// library's, under the chain's lock); Done from any thread; Start and Stop on the
// owner's thread. The committer thread syncs and acknowledges.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/custodyjournal.h"
#include "logging/journalline.h"

namespace movra {

class Custody {
public:
    using Journal = std::function<void(JournalPriority priority, const std::string &line)>;
    // Writes one journal line, prefixed with "custody: ".
    static void StderrJournal(JournalPriority priority, const std::string &line);

    explicit Custody(std::string directory, Journal journal = StderrJournal);
    ~Custody();
    Custody(const Custody &) = delete;
    Custody &operator=(const Custody &) = delete;

    // Opens the journal (what an earlier run left comes back in `unfinished`, oldest
    // first), asks the library to defer acknowledgements when it can, and starts
    // the committer. An error text, empty on success: then nothing can be kept.
    std::string Start(std::vector<CustodyAlarm> &unfinished);
    // Ends the committer after a last sync.
    void Stop();

    // A message the host sends again after it reached the disk.
    bool AlreadySeen(const MessageOrigin &origin) const;
    // Writes the alarm to the journal under `id`; durable before the host hears of
    // it. False when it could not be written (said once per episode).
    bool Keep(const std::string &id, const MessageOrigin &origin, const std::string &text);
    // A message's handling is over: the host may be told once it is on disk.
    void Handled(const MessageOrigin &origin);
    // The alarm left custody (the service took it, or its body waits in the outbox).
    void Done(const std::string &id);
    // Before an alarm is posted: everything kept so far is on disk, so the service
    // never sees an alarm a crash could make the host send again under a new id.
    void MakeDurable();

    std::size_t Live() const { return m_journal.Live(); }
    bool DefersAcknowledgements() const { return m_deferred; }

private:
    void Run();
    void Said(const std::string &problem); // a write or sync problem, once per episode

    CustodyJournal m_journal;
    const Journal m_say;
    bool m_deferred = false; // set by Start

    std::mutex m_mutex; // guards all below
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopping = false;
    MessageOrigin m_lastHandled;
    std::string m_problem; // the episode said last, empty while writing works
    std::thread m_committer;
};

} // namespace movra
