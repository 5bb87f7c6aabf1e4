// Custody of alarms ("retry": "on"): each alarm the library hands over is written to
// the journal before the host is told it arrived, and stays there until the
// service took it or its body waits in the outbox. The host is told (Receipts) once
// a sync has put the message on disk, with one acknowledgement per group of
// messages (a group commit), when the library can defer acknowledgements; with a
// library that has only the eight calls, each alarm is synced before its callback
// returns. An alarm that cannot be written is still posted; its host is then told
// only once the service took it.
//
// Threads: NameSeries, AlreadySeen, Keep and Handled on the thread that handles
// messages (the library's, under the chain's lock); Done and MakeDurable from any
// thread; Start, Flush and Stop on the owner's thread. The committer thread syncs
// and acknowledges.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/custody/custodyjournal.h"
#include "logging/journalline.h"

namespace movra {

class Receipts;

class Custody {
public:
    using Journal = std::function<void(JournalPriority priority, const std::string &line)>;
    // Writes one journal line, prefixed with "custody: ".
    static void StderrJournal(JournalPriority priority, const std::string &line);

    // `receipts` (may be null: nothing is acknowledged here) tells the hosts what
    // reached the disk.
    explicit Custody(std::string directory, Receipts *receipts = nullptr, Journal journal = StderrJournal);
    ~Custody();
    Custody(const Custody &) = delete;
    Custody &operator=(const Custody &) = delete;

    // Opens the journal (what an earlier run left comes back in `unfinished`, oldest
    // first; damage is said) and starts the committer. An error text, empty on
    // success: then nothing can be kept.
    std::string Start(std::vector<CustodyAlarm> &unfinished);
    // At stop, while the link is still up: a last sync, and the hosts hear of what is
    // on disk.
    void Flush();
    // Ends the committer after a last sync.
    void Stop();

    // Names the series of a numbered message (a host that numbers afresh is said),
    // then whether the message reached the disk before: a host sending it again.
    bool AlreadySeen(MessageOrigin &origin);
    // The id every post of this alarm carries: derived from its host and number when
    // the host numbers its messages (see CustodyJournal::IdFor), empty otherwise.
    static std::string IdFor(const MessageOrigin &origin) { return CustodyJournal::IdFor(origin); }
    // Writes the alarm to the journal under `id`; durable before the host hears of
    // it. False when it could not be written (said once per episode).
    bool Keep(const std::string &id, const MessageOrigin &origin, const std::string &text);
    // A message's handling is over (Receipts knows it is settled): its host is told,
    // and the journal notes it seen, with the next sync.
    void Handled();
    // The alarm left custody (the service took it, or its body waits in the outbox).
    void Done(const std::string &id);
    // Before an alarm is posted: everything kept so far is on disk, so the service
    // never sees an alarm a crash could make the host send again unrecognised.
    void MakeDurable();

    std::size_t Live() const { return m_journal.Live(); }
    bool DefersAcknowledgements() const;

private:
    void Run();
    // Syncs, then acknowledges what was settled before the sync began; true when the
    // sync succeeded.
    bool SyncAndAcknowledge();
    void Said(const std::string &problem); // a write or sync problem, once per episode

    CustodyJournal m_journal;
    Receipts *const m_receipts;
    const Journal m_say;

    std::mutex m_mutex; // guards all below; a leaf lock: the journal, the receipts and m_say are called without it
    std::condition_variable m_wake;
    bool m_pending = false;
    bool m_stopping = false;
    std::string m_problem;     // the episode said last, empty while writing works
    bool m_keepFailing = false; // the latest Keep could not write its alarm
    std::thread m_committer;
};

} // namespace movra
