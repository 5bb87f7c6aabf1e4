// The outbox on disk: one file per alarm whose post failed, holding the exact body
// of that post. The file name is the alarm's stable id; ids sort in the order the
// alarms were kept. A file appears whole or not at all: it is written under a
// temporary name starting with a dot, ".tmp-<id>-<length>-<crc32>", flushed to disk
// and then renamed. A crash between the write and the rename leaves the temporary
// file; its name says what the whole body was, so the next start can tell a whole
// one (and finish its rename) from a torn one.
//
// One program per working directory, as for the day-named files: ids are unique
// within the program and kept ones are never overwritten.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace movra {

class OutboxStore {
public:
    // Only a regular file named like an id, not a symbolic link, of at most this many
    // bytes is sent. A body is "key=" and one alarm's JSON: the host's largest message
    // is 16 MiB, and GBK turned into UTF-8 and % & + percent-encoded make it at most
    // about three times that; the rest leaves room for the area and zone names.
    static constexpr std::uintmax_t kMaxBodyBytes = 64 * 1024 * 1024;

    // An entry named like an id that is not sent, and why: "a symbolic link; ...".
    struct Skipped {
        std::string id;
        std::string why;
    };

    // A temporary file a crash left between the write and the rename.
    struct Interrupted {
        std::string name; // ".tmp-<id>-<length>-<crc32>"
        std::string id;   // the alarm it was writing
        std::string why;  // empty when it was whole and now waits under its id; otherwise why it was left alone
    };

    // `directory` is made absolute now, so a later change of working directory does
    // not move the outbox.
    explicit OutboxStore(const std::string &directory);

    const std::string &Directory() const { return m_directory; }

    // Makes the directory when it is missing; an error text, empty on success.
    std::string Prepare() const;

    // An id for an alarm that may be kept later (its first post names it already):
    // newer than every id given before, and no file has it yet. Any thread.
    std::string NewId();

    // Writes `body` durably under `id` when it holds one from NewId, else under a new
    // id. On success `id` is set and the result is empty; otherwise the result says
    // what failed and no file is left behind. Any thread; calls are serialised.
    std::string Keep(const std::string &body, std::string &id);

    // The ids waiting, oldest first. Files that are not ids (temporary files, names
    // with characters an id never has) are not alarms and are left alone. Entries
    // named like ids that are no file to send (a symbolic link, a directory, a file
    // larger than kMaxBodyBytes) are left alone too, and listed in `skipped` when given.
    std::vector<std::string> Waiting(std::string &error, std::vector<Skipped> *skipped = nullptr) const;
    // Names in the outbox that are not ids: unfinished temporary files and the like.
    std::vector<std::string> Strays() const;
    // Finishes the writes a crash interrupted: each temporary file whose length and
    // CRC-32 are those its name gives is flushed and renamed to its id (never over an
    // existing file), and the directory flushed; any other is left where it is. Each
    // is listed, by name. Temporary files named without length and checksum (as
    // before names carried them) are not touched and not listed. Before the sender
    // starts; calls are serialised with Keep. `error` says when the directory could
    // not be flushed after a rename (the file waits under its id all the same).
    std::vector<Interrupted> RecoverInterrupted(std::string &error);

    // The body of a waiting alarm; false with `error` set when it cannot be read or is
    // no file to send (as for Waiting; checked again on the file opened).
    bool Read(const std::string &id, std::string &body, std::string &error) const;
    // Removes a delivered alarm's file, durably. Only after the service took it.
    bool Remove(const std::string &id, std::string &error) const;
    // When the alarm was kept: the time an id of the time form names, else its
    // file's modification time; 0 when unknown.
    std::time_t KeptAt(const std::string &id) const;

    // An id: UTC time of keeping with microseconds, "20261215T101530.123456Z".
    static std::string IdForMicros(std::int64_t microsSinceEpoch);
    static bool IsId(const std::string &name);
    // The temporary name Keep writes `body` under: ".tmp-<id>-<length>-<crc32>", the
    // length in decimal bytes and the CRC-32 (as zlib and gzip compute it) in eight
    // lower-case hex digits.
    static std::string TemporaryName(const std::string &id, const std::string &body);

private:
    std::string PathOf(const std::string &name) const { return m_directory + "/" + name; }
    std::string SyncDirectory() const;
    std::string NewIdLocked(); // m_keepMutex held

    std::string m_directory;
    std::mutex m_keepMutex;        // guards m_lastMicros and makes ids unique; a leaf lock (file calls only)
    std::int64_t m_lastMicros = 0; // the newest id given, so ids only grow
};

} // namespace movra
