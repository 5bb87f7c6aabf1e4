/*
 * Stores each body as one file in a directory, with the file name as its id. Keep writes and
 * flushes a dot-named temporary file and then renames it, so Waiting, which passes over dot names,
 * lists an id only once its content is complete. A kept body is then listed by Waiting, loaded by
 * Read and deleted by Remove. NewId and Keep share a mutex and the newest time given out; the
 * listing, reading and removing methods take no lock and rely on the rename being atomic.
 */
#include "forwarding/outboxstore.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace movra {

namespace {

// Takes the error number as a value, so a caller can pass a saved errno or one of its own
// choosing, as Prepare does with ENOTDIR.
std::string Failure(const std::string &what, const std::string &path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

// Writes all of `bytes`, retrying short writes; false with errno set on failure.
bool WriteAll(int fd, const std::string &bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied here for the caller's
            // message.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        // After a short write the next pass starts where it ended: if 60 of 100 bytes went out, 40
        // are written from offset 60.
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Shared by NotSent, which sees a link through lstat, and Read, whose open refuses a link before
// there is anything to fstat.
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
    // The limit itself still passes: 67108864 bytes are sent, 67108865 are not.
    if (static_cast<std::uintmax_t>(info.st_size) > OutboxStore::kMaxBodyBytes)
        return TooLarge(static_cast<std::uintmax_t>(info.st_size));
    return std::string();
}

// Wall-clock time, which can step back; NewIdLocked makes up for that.
std::int64_t MicrosNow()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

OutboxStore::OutboxStore(const std::string &directory)
{
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(directory, ec);
    m_directory = ec ? directory : absolute.lexically_normal().string();
    // Normalising keeps a trailing slash, so "outbox/" would give PathOf a double one. The size
    // check leaves the root directory "/" intact.
    while (m_directory.size() > 1 && m_directory.back() == '/')
        m_directory.pop_back();
}

std::string OutboxStore::Prepare() const
{
    // EEXIST says only that the name is taken, perhaps by a plain file, hence the checks below.
    // Only the last path component is made; a missing parent is an error.
    if (::mkdir(m_directory.c_str(), 0777) == 0 || errno == EEXIST) {
        struct stat info {};
        if (::stat(m_directory.c_str(), &info) != 0)
            return Failure("cannot use", m_directory, errno);
        if (!S_ISDIR(info.st_mode))
            return Failure("cannot use", m_directory, ENOTDIR);
        // Creating, renaming and removing entries needs both write and search permission on the
        // directory.
        if (::access(m_directory.c_str(), W_OK | X_OK) != 0)
            return Failure("cannot write to", m_directory, errno);
        return std::string();
    }
    return Failure("cannot make", m_directory, errno);
}

// The fields are zero-padded to a fixed width, so sorting the text sorts by time. For example,
// 1700000000123456 gives "20231114T221320.123456Z".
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

bool OutboxStore::IsId(const std::string &name)
{
    // Refusing a leading dot shuts out temporary names as well as "." and "..". With '/' not
    // allowed below, an id cannot name anything outside the directory.
    if (name.empty() || name.front() == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' ||
               c == '-';
    });
}

std::string OutboxStore::SyncDirectory() const
{
    const int fd = ::open(m_directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return Failure("cannot open", m_directory, errno);
    const bool synced = ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced ? std::string() : Failure("cannot flush", m_directory, error);
}

std::string OutboxStore::NewIdLocked()
{
    // Newer than every id this program gave, so the order holds while the clock steps
    // back; a name already taken (by an earlier run) is skipped.
    std::int64_t micros = std::max(MicrosNow(), m_lastMicros + 1);
    std::string candidate = IdForMicros(micros);
    while (::access(PathOf(candidate).c_str(), F_OK) == 0)
        candidate = IdForMicros(++micros);
    // Stored after the skipping, so the next id starts beyond it. With 800 as the last value and a
    // clock reading 500, the search starts at 801; if that name is taken, 802 is given and
    // remembered.
    m_lastMicros = micros;
    return candidate;
}

std::string OutboxStore::NewId()
{
    std::lock_guard<std::mutex> lock(m_keepMutex);
    return NewIdLocked();
}

// The id, not the result, tells whether the body was kept: it is empty after a failure up to the
// rename, but set when only the final directory flush failed and the result holds that error.
std::string OutboxStore::Keep(const std::string &body, std::string &id)
{
    std::lock_guard<std::mutex> lock(m_keepMutex);
    // Calls NewIdLocked because the mutex is already held and is not recursive; NewId would
    // deadlock here.
    const std::string candidate = IsId(id) ? id : NewIdLocked();
    id.clear(); // set again once the file is kept
    if (const std::string problem = Prepare(); !problem.empty())
        return problem;

    // In the same directory as the final name, so the rename stays within one file system and is
    // atomic.
    const std::string temporary = PathOf(".tmp-" + candidate);
    // With O_EXCL a leftover file of this name makes the call fail instead of being written over.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        return Failure("cannot create", temporary, errno);
    std::string problem;
    // The content is flushed before the rename; otherwise a crash could leave the final name on a
    // file with missing data.
    if (!WriteAll(fd, body))
        problem = Failure("cannot write", temporary, errno);
    else if (::fsync(fd) != 0)
        problem = Failure("cannot flush", temporary, errno);
    if (::close(fd) != 0 && problem.empty())
        problem = Failure("cannot close", temporary, errno);
    if (problem.empty() && ::rename(temporary.c_str(), PathOf(candidate).c_str()) != 0)
        problem = Failure("cannot rename", temporary, errno);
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
    // An error part way ends the loop; the ids found so far are still returned, with the error
    // set.
    for (std::filesystem::directory_iterator it(m_directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        struct stat info {};
        // lstat looks at the entry itself, so a link is reported as a link and not as its target.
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

bool OutboxStore::Read(const std::string &id, std::string &body, std::string &error) const
{
    body.clear();
    // Not through a link, and without waiting on a FIFO put in the file's place.
    const std::string path = PathOf(id);
    // O_NOFOLLOW makes open fail with ELOOP on a link. The checks below use the opened descriptor,
    // so replacing the file after a listing cannot get round them.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = errno == ELOOP ? "not sending " + path + ": " + kLinkNotSent : Failure("cannot read", path, errno);
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = Failure("cannot read", path, errno);
    } else if (const std::string why = NotSent(info); !why.empty()) {
        error = "not sending " + path + ": " + why;
    } else {
        error.clear();
        // NotSent has already bounded the size, so this reserves at most kMaxBodyBytes.
        body.reserve(static_cast<std::size_t>(info.st_size));
        char chunk[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = Failure("cannot read", path, errno);
                break;
            }
            if (n == 0)
                break;
            body.append(chunk, static_cast<std::size_t>(n));
            if (body.size() > kMaxBodyBytes) { // it grew after the check
                // Reading stops just past the limit, so the file's current size is fetched for the
                // message; if that fails, the bytes read so far are given.
                const bool known = ::fstat(fd, &info) == 0;
                error = "not sending " + path + ": " +
                        TooLarge(std::max<std::uintmax_t>(body.size(), known ? static_cast<std::uintmax_t>(info.st_size) : 0));
                break;
            }
        }
    }
    ::close(fd);
    // A partly read body is dropped, so false always comes with an empty one.
    if (!error.empty())
        body.clear();
    return error.empty();
}

// True means the file is unlinked, even if error is set because the directory flush failed; in
// that case a crash may bring the file back.
bool OutboxStore::Remove(const std::string &id, std::string &error) const
{
    if (::unlink(PathOf(id).c_str()) != 0) {
        error = Failure("cannot remove", PathOf(id), errno);
        return false;
    }
    error = SyncDirectory();
    return true;
}

std::time_t OutboxStore::KeptAt(const std::string &id) const
{
    struct stat info {};
    // The rename in Keep leaves the modification time alone, so this is when the body was written.
    return ::stat(PathOf(id).c_str(), &info) == 0 ? info.st_mtime : 0;
}

} // namespace movra
