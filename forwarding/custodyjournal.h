// The alarms in the program's custody, on disk from the moment the library hands
// one over until the service has taken it (a 2xx answer) or its body waits in the
// outbox. One append-only file, custody/journal, of checksummed records:
//
//   alarm  the alarm's id, where it came from (host and sequence number, when the
//          link numbers its messages) and its raw text;
//   done   an id: the alarm left custody;
//   seen   a host and the newest sequence number of its that reached the disk, so a
//          message the host sends again after a restart is recognised.
//
// Appending writes the record; Sync makes everything appended so far durable with
// one fdatasync (the file is preallocated in whole megabytes, so the sync rarely
// has to write the file's size). Several alarms appended while one sync runs share
// the next: a group commit. A record cut off by a crash was never synced, so never
// acknowledged to the host: reading stops at the first record that is not whole.
//
// Open reads what an earlier run left and starts the file afresh with just the
// alarms not done and the hosts' newest numbers; the file is compacted the same way
// while the program runs, once it has grown past a few megabytes.
//
// Threads: every method may be called from any thread; m_mutex guards the records
// and the file's end, m_syncMutex serialises syncs and compactions (never taken
// under m_mutex).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace movra {

// Where a message came from: the host's id and the message's number on a link that
// numbers its messages (known), nothing otherwise.
struct MessageOrigin {
    bool known = false;
    std::uint64_t host = 0;
    std::uint64_t seq = 0;
};

struct CustodyAlarm {
    std::string id;
    MessageOrigin origin;
    std::string text; // the raw message, byte for byte
};

class CustodyJournal {
public:
    // `directory` usually "custody" in the working directory.
    explicit CustodyJournal(std::string directory);
    ~CustodyJournal();
    CustodyJournal(const CustodyJournal &) = delete;
    CustodyJournal &operator=(const CustodyJournal &) = delete;

    // Reads what an earlier run left: the alarms not done, oldest first. Then
    // writes the fresh journal. An error text, empty on success; on error nothing
    // is kept on disk (every Append fails the same way).
    std::string Open(std::vector<CustodyAlarm> &unfinished);

    // Whether this message already reached the disk in this run or an earlier one
    // (a host sending again what it sent before): its number is at or below the
    // newest number seen of its host.
    bool AlreadySeen(const MessageOrigin &origin) const;
    // A message of the host that needs no custody (not an alarm) was handled:
    // the newest number seen moves on with the next sync.
    void NoteSeen(const MessageOrigin &origin);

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

private:
    std::string AppendRecord(const std::string &record); // m_mutex held
    std::string WriteFresh();                            // m_syncMutex held, not m_mutex
    std::string Preallocate(std::uint64_t upTo);         // m_mutex held

    std::string m_directory;
    std::string m_path;

    mutable std::mutex m_syncMutex;
    mutable std::mutex m_mutex; // guards all below
    int m_fd = -1;
    std::string m_openError;       // set when the journal cannot be used
    std::uint64_t m_end = 0;       // where the next record goes
    std::uint64_t m_allocated = 0; // the file's size (preallocated)
    bool m_dirty = false;          // appended since the last sync began
    std::map<std::string, CustodyAlarm> m_live;          // by id: ids sort oldest first
    std::map<std::uint64_t, std::uint64_t> m_seen;       // host to newest number on disk
    std::map<std::uint64_t, std::uint64_t> m_seenPending; // host to newest number handled, not yet written
    std::map<std::uint64_t, std::uint64_t> m_seenInRun;   // host to newest number handled in this run
};

} // namespace movra
