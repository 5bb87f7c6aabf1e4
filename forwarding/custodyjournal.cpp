/*
 * Keeps alarms and the newest message number of each host in a journal file, so that a restart
 * finds them again. Open has to succeed first: it replays the old file into the maps and lets
 * WriteFresh build a new file from them, which sets m_fd. Append and Done then put records at
 * m_end and keep m_live in step, while host numbers gather in m_seenPending until Sync writes
 * them. Sync flushes those appends, or calls WriteFresh once the file is long. Where both locks
 * are needed, m_syncMutex is taken before m_mutex.
 */
#include "forwarding/custodyjournal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace movra {

namespace {

// Starts each record. The zeros of the preallocated tail do not match it, which is how Replay
// finds the end of the records.
constexpr char kMagic[4] = {'M', 'V', 'J', '1'};
constexpr std::size_t kHeader = 4 + 4 + 4 + 1; // magic, length, checksum, type
constexpr std::uint64_t kChunk = 1024 * 1024;   // preallocation step
constexpr std::uint64_t kCompactAt = 8 * kChunk; // a journal this long is written afresh at the next sync
// The largest record: the host's largest message and a little more.
constexpr std::uint32_t kLongestPayload = 16 * 1024 * 1024 + 1024;

// These values are stored in the file, so renumbering them would make Replay misread existing
// journals.
enum RecordType : unsigned char { kAlarm = 1, kDone = 2, kSeen = 3 };

std::string Failure(const std::string &what, const std::string &path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Highest byte first, the order GetUint reads back: 258 becomes the bytes 0, 0, 1, 2.
void PutU32(std::string &out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

void PutU64(std::string &out, std::uint64_t value)
{
    for (int shift = 56; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xFF));
}

std::uint64_t GetUint(const char *bytes, int count)
{
    std::uint64_t value = 0;
    // The cast to unsigned char matters where char is signed: a byte of 0xFF would otherwise be
    // sign-extended and set all the higher bits of the value.
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint32_t Checksum(const char *bytes, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(size)));
}

// The stored length counts the payload without the type byte, but the checksum covers both. A
// 16-byte payload thus gives a record of 13 + 16 = 29 bytes, with length 16 and a checksum over 17
// bytes.
std::string Record(RecordType type, const std::string &payload)
{
    std::string body(1, static_cast<char>(type));
    body += payload;
    std::string record(kMagic, sizeof kMagic);
    PutU32(record, static_cast<std::uint32_t>(payload.size()));
    PutU32(record, Checksum(body.data(), body.size()));
    record += body;
    return record;
}

// The id carries its own length and the origin takes a fixed 17 bytes (1 + 8 + 8), so the text
// needs no length: it is whatever remains. With a 5-byte id the text starts at payload offset 4 +
// 5 + 17 = 26.
std::string AlarmRecord(const CustodyAlarm &alarm)
{
    std::string payload;
    PutU32(payload, static_cast<std::uint32_t>(alarm.id.size()));
    payload += alarm.id;
    payload.push_back(alarm.origin.known ? 1 : 0);
    PutU64(payload, alarm.origin.host);
    PutU64(payload, alarm.origin.seq);
    payload += alarm.text;
    return Record(kAlarm, payload);
}

std::string SeenRecord(std::uint64_t host, std::uint64_t seq)
{
    std::string payload;
    PutU64(payload, host);
    PutU64(payload, seq);
    return Record(kSeen, payload);
}

// Writes at an explicit offset and goes on after short writes. On failure errno tells the reason,
// and some of the bytes may already be in the file.
bool WriteAllAt(int fd, const std::string &bytes, std::uint64_t offset)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::pwrite(fd, bytes.data() + written, bytes.size() - written,
                                   static_cast<off_t>(offset + written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, yet callers build their error text from it.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Reserves the file up to `size` bytes (zeros), so appending within it changes no
// size to sync. A file system without fallocate gets the zeros written.
bool Reserve(int fd, std::uint64_t from, std::uint64_t size)
{
    if (size <= from)
        return true;
    if (::fallocate(fd, 0, static_cast<off_t>(from), static_cast<off_t>(size - from)) == 0)
        return true;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
        return false;
    return WriteAllAt(fd, std::string(static_cast<std::size_t>(size - from), '\0'), from);
}

std::uint64_t RoundUp(std::uint64_t size)
{
    // The result is strictly above `size`, even for an exact multiple: 0 gives 1 MiB and 1 MiB
    // gives 2 MiB. A new file therefore starts with spare room.
    return (size / kChunk + 1) * kChunk;
}

std::string SyncDirectory(const std::string &directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Failure("cannot open", directory, errno);
    const bool synced = ::fsync(fd) == 0;
    // Taken before close, which may change errno.
    const int error = errno;
    ::close(fd);
    return synced ? std::string() : Failure("cannot flush", directory, error);
}

// Reads the whole file; stops at the first record that is not whole.
void Replay(const std::string &content, std::map<std::string, CustodyAlarm> &live,
            std::map<std::uint64_t, std::uint64_t> &seen)
{
    std::size_t at = 0;
    // `at` never passes the end, because a record is stepped over only after its full length was
    // checked. The unsigned subtractions here and below therefore cannot wrap.
    while (content.size() - at >= kHeader && std::memcmp(content.data() + at, kMagic, sizeof kMagic) == 0) {
        const std::uint64_t length = GetUint(content.data() + at + 4, 4);
        if (length > kLongestPayload || content.size() - at - kHeader < length)
            break;
        // Offset 12 is the type byte, the first byte the checksum covers; the payload follows it.
        const char *body = content.data() + at + 12;
        if (Checksum(body, length + 1) != GetUint(content.data() + at + 8, 4))
            break;
        const std::string payload(body + 1, length);
        switch (static_cast<unsigned char>(body[0])) {
        case kAlarm: {
            // Leaves only the switch: a record with a good checksum but too short a payload is
            // skipped, and the records after it are still read.
            if (payload.size() < 4)
                break;
            const std::uint64_t idLength = GetUint(payload.data(), 4);
            if (payload.size() < 4 + idLength + 17)
                break;
            CustodyAlarm alarm;
            alarm.id = payload.substr(4, idLength);
            const char *origin = payload.data() + 4 + idLength;
            alarm.origin.known = origin[0] != 0;
            alarm.origin.host = GetUint(origin + 1, 8);
            alarm.origin.seq = GetUint(origin + 9, 8);
            alarm.text = payload.substr(4 + idLength + 17);
            // Records apply in file order, so a later alarm with the same id replaces the earlier
            // one, and a done record removes what came before it.
            live[alarm.id] = std::move(alarm);
            break;
        }
        case kDone:
            live.erase(payload);
            break;
        case kSeen:
            if (payload.size() == 16) {
                std::uint64_t &newest = seen[GetUint(payload.data(), 8)];
                // Taking the larger number makes repeated or out-of-order seen records harmless:
                // 40 followed by 38 leaves 40.
                newest = std::max(newest, GetUint(payload.data() + 8, 8));
            }
            break;
        default:
            break; // a kind of record a newer program writes
        }
        at += kHeader + length;
    }
}

} // namespace

CustodyJournal::CustodyJournal(std::string directory)
    : m_directory(std::move(directory)), m_path(m_directory + "/journal")
{
}

CustodyJournal::~CustodyJournal()
{
    // Nothing is flushed here; records appended after the last Sync have no durability guarantee.
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string CustodyJournal::Open(std::vector<CustodyAlarm> &unfinished)
{
    // Held through WriteFresh as well, which expects it. m_mutex is released before that call
    // because WriteFresh locks it itself and std::mutex is not recursive.
    std::lock_guard<std::mutex> syncLock(m_syncMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.clear();
        m_seen.clear();
        m_seenPending.clear();
        m_seenInRun.clear();
        if (::mkdir(m_directory.c_str(), 0700) != 0 && errno != EEXIST)
            return m_openError = Failure("cannot make", m_directory, errno);

        // With O_NOFOLLOW a symbolic link in the journal's place is an error. A missing file is
        // not: it means an empty journal.
        const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd >= 0) {
            std::string content;
            char buffer[64 * 1024];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    const int error = errno;
                    ::close(fd);
                    return m_openError = Failure("cannot read", m_path, error);
                }
                content.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            Replay(content, m_live, m_seen);
        } else if (errno != ENOENT) {
            return m_openError = Failure("cannot open", m_path, errno);
        }
        // Filled before the new file is written, so the caller has the alarms even when WriteFresh
        // fails. The earlier error returns leave the vector as it was.
        unfinished.clear();
        for (const auto &entry : m_live)
            unfinished.push_back(entry.second);
    }
    const std::string problem = WriteFresh();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openError = problem;
    return problem;
}

std::string CustodyJournal::WriteFresh()
{
    // Called with m_syncMutex held; takes m_mutex itself for the whole swap, so no
    // append is lost between the copy and the rename.
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &pending : m_seenPending)
        m_seen[pending.first] = std::max(m_seen[pending.first], pending.second);
    m_seenPending.clear();

    std::string content;
    for (const auto &seen : m_seen)
        content += SeenRecord(seen.first, seen.second);
    for (const auto &entry : m_live)
        content += AlarmRecord(entry.second);

    // The new content is built beside the journal, flushed, and only then renamed over it. A crash
    // on the way leaves the old journal or the complete new one under the real name, not a
    // half-written file.
    const std::string temporary = m_path + ".new";
    const int fd = ::open(temporary.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return Failure("cannot create", temporary, errno);
    const std::uint64_t allocated = RoundUp(content.size());
    std::string problem;
    if (!WriteAllAt(fd, content, 0) || !Reserve(fd, content.size(), allocated))
        problem = Failure("cannot write", temporary, errno);
    else if (::fdatasync(fd) != 0)
        problem = Failure("cannot flush", temporary, errno);
    else if (::rename(temporary.c_str(), m_path.c_str()) != 0)
        problem = Failure("cannot rename", temporary, errno);
    if (!problem.empty()) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return problem;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    // The descriptor stays valid across the rename, so appends continue in the new file. On the
    // error return above, the old descriptor and offsets stay in use.
    m_fd = fd;
    m_end = content.size();
    m_allocated = allocated;
    m_dirty = false;
    // The rename is an entry in the directory, so the directory has to be flushed too before the
    // swap is durable.
    return SyncDirectory(m_directory);
}

bool CustodyJournal::AlreadySeen(const MessageOrigin &origin) const
{
    if (!origin.known)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Pending numbers move to m_seen only once written; m_seenInRun covers the time between.
    for (const auto *numbers : {&m_seen, &m_seenInRun}) {
        // With 57 as the host's newest number, 57 and 12 count as seen and 58 does not. A host
        // without an entry has nothing seen.
        const auto found = numbers->find(origin.host);
        if (found != numbers->end() && origin.seq <= found->second)
            return true;
    }
    return false;
}

void CustodyJournal::NoteSeen(const MessageOrigin &origin)
{
    if (!origin.known)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto *numbers : {&m_seenPending, &m_seenInRun}) {
        // A host not met before starts at 0 here; a lower number arriving late does not move the
        // entry back.
        std::uint64_t &newest = (*numbers)[origin.host];
        newest = std::max(newest, origin.seq);
    }
}

std::string CustodyJournal::Preallocate(std::uint64_t upTo)
{
    if (upTo <= m_allocated)
        return std::string();
    // Example: with 1 MiB allocated, a 100-byte record at offset 1048500 needs 1048600 bytes, so
    // the file grows to 2 MiB.
    const std::uint64_t size = RoundUp(upTo);
    if (!Reserve(m_fd, m_allocated, size))
        return Failure("cannot write", m_path, errno);
    m_allocated = size;
    return std::string();
}

std::string CustodyJournal::AppendRecord(const std::string &record)
{
    if (m_fd < 0)
        return m_openError.empty() ? "the journal " + m_path + " is not open" : m_openError;
    if (std::string problem = Preallocate(m_end + record.size()); !problem.empty())
        return problem;
    if (!WriteAllAt(m_fd, record, m_end))
        return Failure("cannot write", m_path, errno);
    // Moves only after a complete write. After a failed one, the next record starts at the same
    // offset and overwrites the partial bytes.
    m_end += record.size();
    m_dirty = true;
    return std::string();
}

std::string CustodyJournal::Append(const std::string &id, const MessageOrigin &origin, const std::string &text)
{
    const CustodyAlarm alarm{id, origin, text};
    const std::string record = AlarmRecord(alarm);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::string problem = AppendRecord(record); !problem.empty())
        return problem;
    // Memory changes only once the record is written, so an alarm that Append refused is neither
    // counted by Live nor carried on by a compaction.
    m_live[id] = alarm;
    if (origin.known) {
        for (auto *numbers : {&m_seenPending, &m_seenInRun}) {
            std::uint64_t &newest = (*numbers)[origin.host];
            newest = std::max(newest, origin.seq);
        }
    }
    return std::string();
}

void CustodyJournal::Done(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // An unknown id, or a second call for the same one, writes no record.
    if (m_live.erase(id) == 0)
        return;
    // A done record that cannot be written only means the alarm is posted once more
    // after a restart, with the same id.
    (void)AppendRecord(Record(kDone, id));
}

std::string CustodyJournal::Sync()
{
    std::lock_guard<std::mutex> syncLock(m_syncMutex);
    int fd = -1;
    std::map<std::uint64_t, std::uint64_t> written;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            return m_openError.empty() ? "the journal " + m_path + " is not open" : m_openError;
        // From 8 MiB on this block is skipped and fd stays -1, which sends the call to WriteFresh
        // after m_mutex is released.
        if (m_end < kCompactAt) {
            // The hosts' newest numbers go with the alarms they cover.
            for (const auto &pending : m_seenPending) {
                // A number no higher than the durable one adds nothing: 38 pending against 40 on
                // disk is dropped.
                const auto durable = m_seen.find(pending.first);
                if (durable != m_seen.end() && durable->second >= pending.second)
                    continue;
                if (std::string problem = AppendRecord(SeenRecord(pending.first, pending.second)); !problem.empty())
                    return problem;
                written.insert(pending);
            }
            m_seenPending.clear();
            if (!m_dirty)
                return std::string();
            // Cleared before the flush, so that an Append running during it sets the flag again
            // and is left for the next sync.
            m_dirty = false;
            fd = m_fd;
        }
    }
    if (fd < 0)
        return WriteFresh(); // grown long: only what is still in custody goes on

    // Runs without m_mutex, so appends are not held up by the disk. m_syncMutex keeps WriteFresh
    // from closing fd meanwhile.
    if (::fdatasync(fd) != 0) {
        const int error = errno;
        std::lock_guard<std::mutex> lock(m_mutex);
        // After a failed flush the numbers return to pending and NeedsSync reports true again. max
        // keeps a higher number noted during the flush.
        m_dirty = true;
        for (const auto &number : written)
            m_seenPending[number.first] = std::max(m_seenPending[number.first], number.second);
        return Failure("cannot flush", m_path, error);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &number : written)
        m_seen[number.first] = std::max(m_seen[number.first], number.second);
    return std::string();
}

bool CustodyJournal::NeedsSync() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // NoteSeen writes no record and leaves m_dirty alone, so pending numbers have to be checked
    // separately.
    return m_dirty || !m_seenPending.empty();
}

std::size_t CustodyJournal::Live() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.size();
}

} // namespace movra
