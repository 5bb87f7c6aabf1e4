// The alarms in the program's custody, on disk from the moment the library hands
// one over until the service has taken it (a 2xx answer) or its body waits in the
// outbox. One append-only file, custody/journal, of checksummed records:
//
//   alarm   the alarm's id, where it came from (host and sequence number, when the
//           link numbers its messages) and its raw text;
//   done    an id: the alarm left custody;
//   seen    a host and the newest sequence number of its that reached the disk, so a
//           message the host sends again after a restart is recognised;
//   series  a host and the tag of its numbering: written when the program first sees
//           the host, and again when the host numbers afresh (it lost its state);
//           the numbers seen before it no longer count.
//
// Appending writes the record; Sync makes everything appended so far durable with
// one fdatasync (the file is preallocated in whole megabytes, so the sync rarely
// has to write the file's size). Several alarms appended while one sync runs share
// the next: a group commit. A record cut off by a crash was never synced, so never
// acknowledged to the host: reading ends at a last record that is not whole. A
// damaged record in the middle (its checksum does not match) is skipped: reading
// goes on at the next whole record, and the damaged file is kept aside, beside the
// journal, before the journal is written afresh.
//
// Open reads what an earlier run left and starts the file afresh with just the
// alarms not done, the hosts' series and their newest numbers; the file is compacted
// the same way while the program runs, once it has grown past a few megabytes.
//
// Threads: every method may be called from any thread; m_mutex guards the records
// and the file's end, m_syncMutex serialises syncs and compactions (never taken
// under m_mutex).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostlink/messageorigin.h"

namespace movra {

struct CustodyAlarm {
    std::string id;
    MessageOrigin origin;
    std::string text; // the raw message, byte for byte
};

// What Open found damaged in the journal an earlier run left.
struct JournalDamage {
    std::size_t places = 0;       // runs of bytes that were no whole record, each followed by one that was
    std::uint64_t bytes = 0;      // how many bytes those runs held
    std::size_t recordsAfter = 0; // whole records read after the first damaged place
    std::string keptAs;           // where the damaged file was kept ("custody/journal.damaged-..."), or
    std::string keepProblem;      // why it could not be kept
};

class CustodyJournal {
public:
    // `directory` usually "custody" in the working directory.
    explicit CustodyJournal(std::string directory);
    ~CustodyJournal();
    CustodyJournal(const CustodyJournal &) = delete;
    CustodyJournal &operator=(const CustodyJournal &) = delete;

    // Reads what an earlier run left: the alarms not done, oldest first, and what
    // was damaged (when `damage` is given). Then writes the fresh journal. An error
    // text, empty on success; on error nothing is kept on disk (every Append fails
    // the same way). Only a regular file is read: a FIFO or a device in the
    // journal's place is an error, never a wait.
    std::string Open(std::vector<CustodyAlarm> &unfinished, JournalDamage *damage = nullptr);

    // Names the run of numbering a numbered message belongs to (origin.series). The
    // first message of a host the journal does not know starts its first series; on
    // a new link whose hello names a next number not above the newest number seen of
    // the host, the host lost its numbering: a new series starts, and
    // `restartedAbove` (may be null) gets that newest number (0 otherwise).
    void NameSeries(MessageOrigin &origin, std::uint64_t *restartedAbove = nullptr);
    // Whether this message already reached the disk in this run or an earlier one
    // (a host sending again what it sent before): its number is at or below the
    // newest number seen of its host in the host's current series.
    bool AlreadySeen(const MessageOrigin &origin) const;
    // Every message of the host up to this one was handled (or is in custody): the
    // newest number seen moves on with the next sync. A number that was not handled
    // yet (an alarm the disk could not take and the service has not taken) stays
    // below it, so the host's resend of it is not taken for a repeat.
    void NoteSeen(const MessageOrigin &origin);
    // The alarm id of a numbered message whose series is named: the series' tag, the
    // host's id in 16 hex digits and the number in 20 decimal digits, so every post
    // of one message carries the same id whatever happens in between, and the ids
    // of one host sort in its order. Empty for any other message.
    static std::string IdFor(const MessageOrigin &origin);

    // Appends an alarm under `id`; it is durable after the next Sync. Empty on
    // success, otherwise why not.
    std::string Append(const std::string &id, const MessageOrigin &origin, const std::string &text);
    // The alarm left custody. Durable with the next sync (an alarm whose done
    // record is lost is posted again after a restart, with the same id).
    void Done(const std::string &id);

    // Makes everything appended before the call durable. Empty on success.
    std::string Sync();
    // Whether anything was appended since the last sync began.
    bool NeedsSync() const;

    // Alarms in custody now (appended, not done).
    std::size_t Live() const;

    const std::string &Directory() const { return m_directory; }

    // What the journal knows of one host's numbering.
    struct HostNumbers {
        std::string series;         // the tag of its current numbering; empty before the first message
        std::uint64_t durable = 0;  // every number up to this one was handled, on disk
        std::uint64_t pending = 0;  // the same, not written yet
        std::set<std::uint64_t> kept; // numbers above (with a gap) of alarms that reached the journal
        std::uint64_t link = 0;     // the link its latest message came on
        std::uint64_t Newest() const;
        void Absorb();
    };

private:
    std::string AppendRecord(const std::string &record); // m_mutex held
    std::string WriteFresh();                            // m_syncMutex held, not m_mutex
    std::string Preallocate(std::uint64_t upTo);         // m_mutex held

    std::string m_directory;
    std::string m_path;

    // One sync at a time (and the journal written afresh under it); taken before
    // m_mutex, under the message lock or on the committer's or forwarding thread.
    mutable std::mutex m_syncMutex;
    mutable std::mutex m_mutex; // guards all below; after m_syncMutex, nothing but file calls under it
    int m_fd = -1;
    std::string m_openError;       // set when the journal cannot be used
    std::uint64_t m_end = 0;       // where the next record goes
    std::uint64_t m_allocated = 0; // the file's size (preallocated)
    bool m_dirty = false;          // appended since the last sync began
    std::map<std::string, CustodyAlarm> m_live;   // by id: ids sort oldest first
    std::map<std::uint64_t, HostNumbers> m_hosts; // by host id
    std::int64_t m_lastSeriesMicros = 0;          // the newest series tag made here, so tags only grow
};

} // namespace movra
