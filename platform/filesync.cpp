/*
 * Both writers pass a lambda making one system call to a shared loop that tracks progress and
 * leaves failures in errno, while the directory flush turns its errno into a message itself.
 */
#include "platform/filesync.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace movra {

namespace {

// Calls `write(done)` until all `size` bytes are written; it returns what write(2)
// or pwrite(2) would.
template <typename Write>
bool WriteEvery(std::size_t size, Write write)
{
    std::size_t written = 0;
    // Empty input succeeds without a system call.
    while (written < size) {
        const ssize_t n = write(written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A zero return sets no errno, so without this the caller would read a stale one.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

std::string FileProblem(const std::string &what, const std::string &path, int error)
{
    return what + " " + path + ": " + std::strerror(error);
}

bool WriteAll(int fd, const std::string &bytes)
{
    return WriteEvery(bytes.size(),
                      [&](std::size_t done) { return ::write(fd, bytes.data() + done, bytes.size() - done); });
}

bool WriteAllAt(int fd, const std::string &bytes, std::uint64_t offset)
{
    // For 50 bytes at offset 100, if the first call writes 30, the next writes 20 at 130.
    return WriteEvery(bytes.size(), [&](std::size_t done) {
        return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    });
}

std::string FlushDirectory(const std::string &directory)
{
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return FileProblem("cannot open", directory, errno);
    const bool synced = ::fsync(fd) == 0;
    // Saved before close, which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return synced ? std::string() : FileProblem("cannot flush", directory, error);
}

} // namespace movra
