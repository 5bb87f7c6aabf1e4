#include "forwarding/outbox/outboxstore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <stdio.h> // renameat2
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "logging/daystamp.h"
#include "platform/filesync.h"

namespace movra {

namespace {

constexpr char kLinkNotSent[] = "a symbolic link; only regular files are sent";

std::string TooLarge(std::uintmax_t size)
{
    return std::to_string(size) + " bytes; only files up to " + std::to_string(OutboxStore::kMaxBodyBytes) +
           " bytes are sent";
}

// Why an outbox entry is not sent, from what lstat (or fstat of the opened file)
// says of it; empty when it is a file to send.
std::string NotSent(const struct stat &info)
{
    if (S_ISLNK(info.st_mode))
        return kLinkNotSent;
    if (!S_ISREG(info.st_mode))
        return "not a regular file; only regular files are sent";
    if (static_cast<std::uintmax_t>(info.st_size) > OutboxStore::kMaxBodyBytes)
        return TooLarge(static_cast<std::uintmax_t>(info.st_size));
    return std::string();
}

constexpr char kTemporaryPrefix[] = ".tmp-";
constexpr std::size_t kTemporaryPrefixLength = sizeof kTemporaryPrefix - 1;

std::uint32_t Crc32(std::uint32_t crc, const char *bytes, std::size_t size)
{
    return static_cast<std::uint32_t>(crc32_z(crc, reinterpret_cast<const Bytef *>(bytes), size));
}

std::string Hex(std::uint32_t crc)
{
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(crc));
    return text;
}

bool AllOf(const std::string &text, const char *allowed)
{
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}

// The id, length and checksum a temporary name ".tmp-<id>-<length>-<crc32>" gives;
// false for any other name, an old ".tmp-<id>" among them.
bool ParseTemporaryName(const std::string &name, std::string &id, std::uintmax_t &length, std::uint32_t &crc)
{
    if (name.compare(0, kTemporaryPrefixLength, kTemporaryPrefix) != 0)
        return false;
    const std::size_t crcDash = name.rfind('-');
    const std::size_t lengthDash = crcDash > kTemporaryPrefixLength ? name.rfind('-', crcDash - 1) : std::string::npos;
    if (lengthDash == std::string::npos || lengthDash <= kTemporaryPrefixLength)
        return false;
    id = name.substr(kTemporaryPrefixLength, lengthDash - kTemporaryPrefixLength);
    const std::string lengthText = name.substr(lengthDash + 1, crcDash - lengthDash - 1);
    const std::string crcText = name.substr(crcDash + 1);
    if (!OutboxStore::IsId(id) || !AllOf(lengthText, "0123456789") || lengthText.size() > 18 ||
        crcText.size() != 8 || !AllOf(crcText, "0123456789abcdef"))
        return false;
    length = std::stoull(lengthText);
    crc = static_cast<std::uint32_t>(std::stoul(crcText, nullptr, 16));
    return true;
}

// Why the file at `path` is not the whole body of `length` bytes and checksum `crc`
// (empty when it is); a whole one is flushed to disk, as its write would have been.
std::string NotWhole(const std::string &path, std::uintmax_t length, std::uint32_t crc)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP ? "a symbolic link" : FileProblem("cannot read", path, errno);
    std::string why;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        why = FileProblem("cannot read", path, errno);
    } else if (!S_ISREG(info.st_mode)) {
        why = "not a regular file";
    } else if (static_cast<std::uintmax_t>(info.st_size) != length) {
        why = "a torn write: " + std::to_string(info.st_size) + " bytes, its name gives " + std::to_string(length);
    } else {
        std::uint32_t sum = Crc32(0, nullptr, 0);
        std::uintmax_t read = 0;
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                why = FileProblem("cannot read", path, errno);
            if (n <= 0)
                break;
            sum = Crc32(sum, chunk, static_cast<std::size_t>(n));
            read += static_cast<std::uintmax_t>(n);
            if (read > length) // it grew after the check
                break;
        }
        if (why.empty() && read != length) // it changed after the check
            why = "a torn write: " + std::to_string(read) + " bytes, its name gives " + std::to_string(length);
        else if (why.empty() && sum != crc)
            why = "a torn write: checksum " + Hex(sum) + ", its name gives " + Hex(crc);
        else if (why.empty() && ::fsync(fd) != 0)
            why = FileProblem("cannot flush", path, errno);
    }
    ::close(fd);
    return why;
}

// Renames `from` to `to` unless `to` exists; false with errno set (EEXIST when it does).
bool RenameNoReplace(const std::string &from, const std::string &to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without RENAME_NOREPLACE: with one program per outbox, looking
    // first is enough.
    struct stat info {};
    if (::lstat(to.c_str(), &info) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// The time an alarm is kept: the wall clock of the start moved on by the steady
// clock, so a clock stepped back or forward while the program runs leaves ids in
// the order they were made and near the time they were.
std::int64_t MicrosNow()
{
    return SteadyWallMicros();
}

} // namespace

OutboxStore::OutboxStore(const std::string &directory)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    m_directory = ec ? directory : absolute.lexically_normal().string();
    while (m_directory.size() > 1 && m_directory.back() == '/')
        m_directory.pop_back();
}

std::string OutboxStore::Prepare() const
{
    if (::mkdir(m_directory.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat info {};
        if (::stat(m_directory.c_str(), &info) != 0)
            return FileProblem("cannot use", m_directory, errno);
        if (!S_ISDIR(info.st_mode))
            return FileProblem("cannot use", m_directory, ENOTDIR);
        if (::access(m_directory.c_str(), W_OK | X_OK) != 0)
            return FileProblem("cannot write to", m_directory, errno);
        return std::string();
    }
    return FileProblem("cannot make", m_directory, errno);
}

std::string OutboxStore::IdForMicros(std::int64_t micros)
{
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &utc);
    std::snprintf(text + length, sizeof text - length, ".%06lldZ", static_cast<long long>(micros % 1000000));
    return text;
}

std::string OutboxStore::TemporaryName(const std::string &id, const std::string &body)
{
    return kTemporaryPrefix + id + "-" + std::to_string(body.size()) + "-" +
           Hex(Crc32(Crc32(0, nullptr, 0), body.data(), body.size()));
}

bool OutboxStore::IsId(const std::string &name)
{
    if (name.empty() || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string OutboxStore::SyncDirectory() const
{
    return FlushDirectory(m_directory);
}

std::string OutboxStore::NewIdLocked()
{
    // Newer than every id this program gave, so the order holds while the clock steps
    // back; a name already taken (by an earlier run) is skipped.
    std::int64_t micros = std::max(MicrosNow(), m_lastMicros + 1);
    std::string candidate = IdForMicros(micros);
    while (::access(PathOf(candidate).c_str(), F_OK) == 0)
        candidate = IdForMicros(++micros);
    m_lastMicros = micros;
    return candidate;
}

std::string OutboxStore::NewId()
{
    std::lock_guard<std::mutex> lock(m_keepMutex);
    return NewIdLocked();
}

std::string OutboxStore::Keep(const std::string &body, std::string &id)
{
    std::lock_guard<std::mutex> lock(m_keepMutex);
    const std::string candidate = IsId(id) ? id : NewIdLocked();
    id.clear(); // set again once the file is kept
    if (const std::string problem = Prepare(); !problem.empty())
        return problem;

    const std::string temporary = PathOf(TemporaryName(candidate, body));
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return FileProblem("cannot create", temporary, errno);
    std::string problem;
    if (!WriteAll(fd, body))
        problem = FileProblem("cannot write", temporary, errno);
    else if (::fsync(fd) != 0)
        problem = FileProblem("cannot flush", temporary, errno);
    if (::close(fd) != 0 && problem.empty())
        problem = FileProblem("cannot close", temporary, errno);
    if (problem.empty() && ::rename(temporary.c_str(), PathOf(candidate).c_str()) != 0)
        problem = FileProblem("cannot rename", temporary, errno);
    if (!problem.empty()) {
        ::unlink(temporary.c_str()); // never finished: not an alarm that was kept
        return problem;
    }
    id = candidate;
    // The rename reaches the disk only with the directory; the file is kept either
    // way, so a failure here is reported but the id stands.
    return SyncDirectory();
}

std::vector<std::string> OutboxStore::Waiting(std::string &error, std::vector<Skipped> *skipped) const
{
    std::vector<std::string> ids;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        if (!IsId(name) || ::lstat(PathOf(name).c_str(), &info) != 0)
            continue; // not an alarm, or gone since it was listed
        if (std::string why = NotSent(info); why.empty())
            ids.push_back(name);
        else if (skipped)
            skipped->push_back({name, std::move(why)});
    }
    error = ec ? "cannot list " + m_directory + ": " + ec.message() : std::string();
    std::sort(ids.begin(), ids.end());
    if (skipped)
        std::sort(skipped->begin(), skipped->end(),
                  [](const Skipped &a, const Skipped &b) { return a.id < b.id; });
    return ids;
}

std::vector<std::string> OutboxStore::Strays() const
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!IsId(name))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<OutboxStore::Interrupted> OutboxStore::RecoverInterrupted(std::string &error)
{
    std::lock_guard<std::mutex> lock(m_keepMutex);
    std::vector<Interrupted> found;
    bool renamed = false;
    for (const std::string &name : Strays()) {
        Interrupted entry{name, std::string(), std::string()};
        std::uintmax_t length = 0;
        std::uint32_t crc = 0;
        if (!ParseTemporaryName(name, entry.id, length, crc))
            continue;
        entry.why = NotWhole(PathOf(name), length, crc);
        if (entry.why.empty() && !RenameNoReplace(PathOf(name), PathOf(entry.id)))
            entry.why = errno == EEXIST ? "alarm " + entry.id + " is waiting already"
                                        : FileProblem("cannot rename", PathOf(name), errno);
        renamed = renamed || entry.why.empty();
        found.push_back(std::move(entry));
    }
    // As in Keep: the renames reach the disk with the directory; they stand either way.
    error = renamed ? SyncDirectory() : std::string();
    return found;
}

bool OutboxStore::Read(const std::string &id, std::string &body, std::string &error) const
{
    body.clear();
    // Not through a link, and without waiting on a FIFO put in the file's place.
    const std::string path = PathOf(id);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? "not sending " + path + ": " + kLinkNotSent : FileProblem("cannot read", path, errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = FileProblem("cannot read", path, errno);
    } else if (const std::string why = NotSent(info); !why.empty()) {
        error = "not sending " + path + ": " + why;
    } else {
        error.clear();
        body.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = FileProblem("cannot read", path, errno);
                break;
            }
            if (n == 0)
                break;
            body.append(chunk, static_cast<std::size_t>(n));
            if (body.size() > kMaxBodyBytes) { // it grew after the check
                const bool known = ::fstat(fd, &info) == 0;
                error = "not sending " + path + ": " +
                        TooLarge(std::max<std::uintmax_t>(body.size(), known ? static_cast<std::uintmax_t>(info.st_size) : 0));
                break;
            }
        }
    }
    ::close(fd);
    if (!error.empty())
        body.clear();
    return error.empty();
}

bool OutboxStore::Remove(const std::string &id, std::string &error) const
{
    if (::unlink(PathOf(id).c_str()) != 0) {
        error = FileProblem("cannot remove", PathOf(id), errno);
        return false;
    }
    error = SyncDirectory();
    return true;
}

std::time_t OutboxStore::KeptAt(const std::string &id) const
{
    // An id of the time form names the time it was kept, on the clock the ages are
    // counted on, whatever the file's own time (a file copied back keeps its name);
    // any other name has its file's modification time.
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, used = 0;
    if (std::sscanf(id.c_str(), "%4d%2d%2dT%2d%2d%2d.%*6dZ%n", &year, &month, &day, &hour, &minute, &second, &used) ==
            6 &&
        used == static_cast<int>(id.size()) && id.size() == 23) {
        std::tm utc{};
        utc.tm_year = year - 1900;
        utc.tm_mon = month - 1;
        utc.tm_mday = day;
        utc.tm_hour = hour;
        utc.tm_min = minute;
        utc.tm_sec = second;
        return timegm(&utc);
    }
    struct stat info {};
    return ::stat(PathOf(id).c_str(), &info) == 0 ? info.st_mtime : 0;
}

} // namespace movra
