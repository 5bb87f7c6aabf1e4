#include "forwarding/custody/custodyjournal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "forwarding/outbox/outboxstore.h"
#include "logging/daystamp.h"
#include "platform/filesync.h"

namespace movra {

namespace {

constexpr char kMagic[4] = {'M', 'V', 'J', '1'};
constexpr std::size_t kHeader = 4 + 4 + 4 + 1; // magic, length, checksum, type
constexpr std::uint64_t kChunk = 1024 * 1024;   // preallocation step
constexpr std::uint64_t kCompactAt = 8 * kChunk; // a journal this long is written afresh at the next sync
// The largest record: the host's largest message and a little more.
constexpr std::uint32_t kLongestPayload = 16 * 1024 * 1024 + 1024;

enum RecordType : unsigned char { kAlarm = 1, kDone = 2, kSeen = 3, kSeries = 4 };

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
    for (int i = 0; i < count; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

std::uint32_t Checksum(const char *bytes, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef *>(bytes), static_cast<uInt>(size)));
}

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

std::string SeriesRecord(std::uint64_t host, const std::string &series)
{
    std::string payload;
    PutU64(payload, host);
    payload += series;
    return Record(kSeries, payload);
}

// Opens a file that must be a regular one, without waiting: a FIFO or a device in
// its place is refused (EINVAL, said as "not a regular file"), never waited on.
int OpenRegular(const std::string &path, int flags, const char *verb, std::string &problem)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        problem = FileProblem(verb, path, errno);
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        problem = std::string(verb) + " " + path + ": not a regular file";
        errno = EINVAL;
        return -1;
    }
    // A regular file never blocks: the flag only kept the open from waiting.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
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
    return (size / kChunk + 1) * kChunk;
}

// The length of the whole, checksummed record at `at`; 0 when there is none there.
std::uint64_t WholeRecordAt(const std::string &content, std::size_t at)
{
    if (content.size() - at < kHeader || std::memcmp(content.data() + at, kMagic, sizeof kMagic) != 0)
        return 0;
    const std::uint64_t length = GetUint(content.data() + at + 4, 4);
    if (length > kLongestPayload || content.size() - at - kHeader < length)
        return 0;
    if (Checksum(content.data() + at + 12, length + 1) != GetUint(content.data() + at + 8, 4))
        return 0;
    return kHeader + length;
}

// Where the next whole record after a damaged place starts; npos when none does.
std::size_t NextWholeRecord(const std::string &content, std::size_t after)
{
    for (std::size_t at = content.find(std::string(kMagic, sizeof kMagic), after + 1); at != std::string::npos;
         at = content.find(std::string(kMagic, sizeof kMagic), at + 1))
        if (WholeRecordAt(content, at) != 0)
            return at;
    return std::string::npos;
}

// Reads the whole file. A place that is no whole record is skipped when a whole
// record follows it (damage); at the end it is a record a crash cut off, or the
// preallocated zeros.
void Replay(const std::string &content, std::map<std::string, CustodyAlarm> &live,
            std::map<std::uint64_t, CustodyJournal::HostNumbers> &hosts, JournalDamage &damage)
{
    std::size_t at = 0;
    while (at < content.size()) {
        const std::uint64_t whole = WholeRecordAt(content, at);
        if (whole == 0) {
            const std::size_t next = NextWholeRecord(content, at);
            if (next == std::string::npos)
                break;
            ++damage.places;
            damage.bytes += next - at;
            at = next;
            continue;
        }
        if (damage.places > 0)
            ++damage.recordsAfter;
        const char *body = content.data() + at + 12;
        const std::string payload(body + 1, whole - kHeader);
        switch (static_cast<unsigned char>(body[0])) {
        case kAlarm: {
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
            // An alarm on disk is a message seen, whatever the order its records reached the disk in.
            if (alarm.origin.known) {
                CustodyJournal::HostNumbers &host = hosts[alarm.origin.host];
                alarm.origin.series = host.series;
                host.kept.insert(alarm.origin.seq);
            }
            live[alarm.id] = std::move(alarm);
            break;
        }
        case kDone:
            live.erase(payload);
            break;
        case kSeen:
            if (payload.size() == 16) {
                std::uint64_t &newest = hosts[GetUint(payload.data(), 8)].durable;
                newest = std::max(newest, GetUint(payload.data() + 8, 8));
            }
            break;
        case kSeries:
            if (payload.size() > 8) {
                CustodyJournal::HostNumbers &host = hosts[GetUint(payload.data(), 8)];
                host = CustodyJournal::HostNumbers{};
                host.series = payload.substr(8);
            }
            break;
        default:
            break; // a kind of record a newer program writes
        }
        at += whole;
    }
}

// Keeps the journal that was read, damage and all, beside it under a name of its own.
void KeepAside(const std::string &path, const std::string &content, JournalDamage &damage)
{
    const std::string aside = path + ".damaged-" + OutboxStore::IdForMicros(SteadyWallMicros());
    if (::link(path.c_str(), aside.c_str()) == 0) {
        damage.keptAs = aside;
        return;
    }
    // A file system without hard links: a copy of what was read.
    const int fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0 && WriteAllAt(fd, content, 0) && ::fsync(fd) == 0) {
        ::close(fd);
        damage.keptAs = aside;
        return;
    }
    damage.keepProblem = FileProblem("cannot write", aside, errno);
    if (fd >= 0) {
        ::close(fd);
        ::unlink(aside.c_str());
    }
}

} // namespace

CustodyJournal::CustodyJournal(std::string directory)
    : m_directory(std::move(directory)), m_path(m_directory + "/journal")
{
}

CustodyJournal::~CustodyJournal()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::string CustodyJournal::Open(std::vector<CustodyAlarm> &unfinished, JournalDamage *damage)
{
    std::lock_guard<std::mutex> syncLock(m_syncMutex);
    JournalDamage found;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_live.clear();
        m_hosts.clear();
        if (::mkdir(m_directory.c_str(), 0700) != 0 && errno != EEXIST)
            return m_openError = FileProblem("cannot make", m_directory, errno);

        std::string problem;
        const int fd = OpenRegular(m_path, O_RDONLY, "cannot open", problem);
        if (fd >= 0) {
            std::string content;
            char buffer[64 * 1024];
            for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0) {
                    const int error = errno;
                    ::close(fd);
                    return m_openError = FileProblem("cannot read", m_path, error);
                }
                content.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
            Replay(content, m_live, m_hosts, found);
            for (auto &entry : m_hosts)
                entry.second.Absorb();
            // The evidence stays: the fresh journal replaces this file at once.
            if (found.places > 0)
                KeepAside(m_path, content, found);
        } else if (errno != ENOENT) {
            return m_openError = problem;
        }
        unfinished.clear();
        for (const auto &entry : m_live)
            unfinished.push_back(entry.second);
    }
    if (damage)
        *damage = found;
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
    // Alarms of a numbering their host has left come first: the series record after
    // them starts their host's numbers afresh. Then each host's series and newest
    // number seen, then the alarms of the current series, whose numbers count.
    auto current = [this](const CustodyAlarm &alarm) {
        const auto host = m_hosts.find(alarm.origin.host);
        return !alarm.origin.known || (host != m_hosts.end() && host->second.series == alarm.origin.series);
    };
    std::string content;
    for (const auto &entry : m_live)
        if (!current(entry.second))
            content += AlarmRecord(entry.second);
    for (const auto &[id, host] : m_hosts) {
        if (!host.series.empty())
            content += SeriesRecord(id, host.series);
        if (const std::uint64_t newest = std::max(host.durable, host.pending); newest > 0)
            content += SeenRecord(id, newest);
    }
    for (const auto &entry : m_live)
        if (current(entry.second))
            content += AlarmRecord(entry.second);

    const std::string temporary = m_path + ".new";
    std::string problem;
    const int fd = OpenRegular(temporary, O_RDWR | O_CREAT | O_TRUNC, "cannot create", problem);
    if (fd < 0)
        return problem;
    const std::uint64_t allocated = RoundUp(content.size());
    if (!WriteAllAt(fd, content, 0) || !Reserve(fd, content.size(), allocated))
        problem = FileProblem("cannot write", temporary, errno);
    else if (::fdatasync(fd) != 0)
        problem = FileProblem("cannot flush", temporary, errno);
    else if (::rename(temporary.c_str(), m_path.c_str()) != 0)
        problem = FileProblem("cannot rename", temporary, errno);
    if (!problem.empty()) {
        ::close(fd);
        ::unlink(temporary.c_str());
        return problem;
    }
    if (m_fd >= 0)
        ::close(m_fd);
    for (auto &entry : m_hosts) {
        HostNumbers &host = entry.second;
        host.durable = std::max(host.durable, host.pending);
        host.pending = 0;
        host.kept.erase(host.kept.begin(), host.kept.upper_bound(host.durable));
    }
    m_fd = fd;
    m_end = content.size();
    m_allocated = allocated;
    m_dirty = false;
    return FlushDirectory(m_directory);
}

void CustodyJournal::NameSeries(MessageOrigin &origin, std::uint64_t *restartedAbove)
{
    if (restartedAbove)
        *restartedAbove = 0;
    if (!origin.known)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    HostNumbers &host = m_hosts[origin.host];
    bool afresh = false;
    if (origin.link != 0 && origin.link != host.link) {
        host.link = origin.link;
        const std::uint64_t newest = host.Newest();
        if (newest != 0 && origin.helloNext <= newest) {
            afresh = true;
            if (restartedAbove)
                *restartedAbove = newest;
        }
    }
    if (afresh || host.series.empty()) {
        // Series tags follow the clock of the start, as outbox ids do: a clock stepped back
        // while the program runs leaves them in order.
        m_lastSeriesMicros = std::max(SteadyWallMicros(), m_lastSeriesMicros + 1);
        std::string series = OutboxStore::IdForMicros(m_lastSeriesMicros);
        if (series <= host.series) // a clock set back: the tag still names one series only
            series = host.series + "1";
        if (afresh) {
            const std::uint64_t link = host.link;
            host = HostNumbers{};
            host.link = link;
        } else {
            // The first tag of a numbering an earlier program kept without one.
            for (auto &entry : m_live)
                if (entry.second.origin.known && entry.second.origin.host == origin.host)
                    entry.second.origin.series = series;
        }
        host.series = series;
        // Durable with the next sync, before the alarm that needs it is posted. One
        // that cannot be written is said with the alarm's own append.
        (void)AppendRecord(SeriesRecord(origin.host, series));
    }
    origin.series = host.series;
}

std::string CustodyJournal::IdFor(const MessageOrigin &origin)
{
    if (!origin.known || origin.series.empty())
        return std::string();
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "-%016" PRIx64 "-%020" PRIu64, origin.host, origin.seq);
    return origin.series + numbers;
}

std::uint64_t CustodyJournal::HostNumbers::Newest() const
{
    const std::uint64_t handled = std::max(durable, pending);
    return kept.empty() ? handled : std::max(handled, *kept.rbegin());
}

bool CustodyJournal::AlreadySeen(const MessageOrigin &origin) const
{
    if (!origin.known)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_hosts.find(origin.host);
    if (found == m_hosts.end() || (!origin.series.empty() && origin.series != found->second.series))
        return false;
    const HostNumbers &host = found->second;
    return origin.seq <= std::max(host.durable, host.pending) || host.kept.count(origin.seq) != 0;
}

void CustodyJournal::HostNumbers::Absorb()
{
    // Kept numbers that now follow on without a gap join the newest number seen.
    std::uint64_t upTo = std::max(durable, pending);
    while (!kept.empty() && *kept.begin() <= upTo + 1) {
        upTo = std::max(upTo, *kept.begin());
        kept.erase(kept.begin());
    }
    if (upTo > durable)
        pending = upTo;
}

void CustodyJournal::NoteSeen(const MessageOrigin &origin)
{
    if (!origin.known)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    HostNumbers &host = m_hosts[origin.host];
    if (!origin.series.empty() && origin.series != host.series)
        return; // of a numbering the host has left since
    host.pending = std::max(host.pending, origin.seq);
    host.Absorb();
}

std::string CustodyJournal::Preallocate(std::uint64_t upTo)
{
    if (upTo <= m_allocated)
        return std::string();
    const std::uint64_t size = RoundUp(upTo);
    if (!Reserve(m_fd, m_allocated, size))
        return FileProblem("cannot write", m_path, errno);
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
        return FileProblem("cannot write", m_path, errno);
    m_end += record.size();
    m_dirty = true;
    return std::string();
}

std::string CustodyJournal::Append(const std::string &id, const MessageOrigin &origin, const std::string &text)
{
    CustodyAlarm alarm{id, origin, text};
    const std::string record = AlarmRecord(alarm);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (std::string problem = AppendRecord(record); !problem.empty())
        return problem;
    if (origin.known) {
        HostNumbers &host = m_hosts[origin.host];
        if (origin.series.empty() || origin.series == host.series) {
            host.kept.insert(origin.seq);
            host.Absorb();
        }
        alarm.origin.series = host.series;
    }
    m_live[id] = std::move(alarm);
    return std::string();
}

void CustodyJournal::Done(const std::string &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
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
    struct Written {
        std::uint64_t seq;
        std::string series;
    };
    std::map<std::uint64_t, Written> written;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fd < 0)
            return m_openError.empty() ? "the journal " + m_path + " is not open" : m_openError;
        if (m_end < kCompactAt) {
            // The hosts' newest numbers go with the alarms they cover. Each stays
            // pending until the sync made it durable: a message sent again meanwhile
            // is still recognised.
            for (auto &[id, host] : m_hosts) {
                if (host.pending <= host.durable) {
                    host.pending = 0;
                    continue;
                }
                if (std::string problem = AppendRecord(SeenRecord(id, host.pending)); !problem.empty())
                    return problem;
                written[id] = Written{host.pending, host.series};
            }
            if (!m_dirty)
                return std::string();
            m_dirty = false;
            fd = m_fd;
        }
    }
    if (fd < 0)
        return WriteFresh(); // grown long: only what is still in custody goes on

    const bool synced = ::fdatasync(fd) == 0;
    const int error = errno;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!synced)
        m_dirty = true;
    for (const auto &[id, number] : written) {
        HostNumbers &host = m_hosts[id];
        if (host.series != number.series)
            continue; // the host numbers afresh since
        if (synced) {
            host.durable = std::max(host.durable, number.seq);
            if (host.pending <= host.durable)
                host.pending = 0;
            host.kept.erase(host.kept.begin(), host.kept.upper_bound(host.durable));
        } else
            host.pending = std::max(host.pending, number.seq);
    }
    return synced ? std::string() : FileProblem("cannot flush", m_path, error);
}

bool CustodyJournal::NeedsSync() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_dirty || std::any_of(m_hosts.begin(), m_hosts.end(),
                                  [](const auto &host) { return host.second.pending > host.second.durable; });
}

std::size_t CustodyJournal::Live() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_live.size();
}

} // namespace movra
