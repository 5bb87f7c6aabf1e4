#include "logging/dayfile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "logging/daystamp.h"
#include "logging/writetrouble.h"

namespace movra {

namespace {
// Lines are held up to this many bytes and then written together; a longer line is
// written on its own without being copied.
constexpr std::size_t kHeldBytes = 64 * 1024;

// Whether the file can take more than `bytes` more: the file system has that much
// free for an ordinary user (the blocks kept back for root are not counted, so root
// may see the end of an episode only once the file grew past where it stopped) and
// the process's file-size limit allows it. True when it cannot be told.
bool RoomBeyond(int fd, std::size_t bytes)
{
    struct statvfs disk {};
    if (::fstatvfs(fd, &disk) == 0 &&
        static_cast<unsigned long long>(disk.f_bavail) * disk.f_frsize <= static_cast<unsigned long long>(bytes))
        return false;
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        struct stat file {};
        if (::fstat(fd, &file) == 0 && limit.rlim_cur <= static_cast<rlim_t>(file.st_size) + bytes)
            return false;
    }
    return true;
}

} // namespace

void ReportCannotOpen(const std::string &shownName)
{
    const std::string line = "error：can not find or create the file which named \"" + shownName + "\".\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

DayFile::~DayFile()
{
    Close();
}

bool DayFile::Open(const std::string &prefix, const std::string &extension, std::time_t when,
                   const char *shownName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0) {
        WriteHeld();
        ::close(m_fd);
    }
    // A file opened again and again (once per message) for the same second keeps its
    // name and its kind's record.
    if (!m_trouble || when != m_nameWhen || prefix != m_prefix || extension != m_extension) {
        m_trouble = &WriteTrouble::For(prefix, extension);
        m_prefix = prefix;
        m_extension = extension;
        m_nameWhen = when;
        m_name = prefix + DayStamp(when) + extension;
    }
    m_fd = ::open(m_name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    const int error = errno;
    const bool open = m_fd >= 0;
    m_open.store(open, std::memory_order_release);
    m_openFailed.store(!open, std::memory_order_release);
    if (!open) {
        ReportCannotOpen(shownName ? std::string(shownName) : m_name);
        m_trouble->Failed(m_name, error, 0);
    }
    return open;
}

void DayFile::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.store(false, std::memory_order_release);
    if (m_fd >= 0) {
        WriteHeld();
        ::close(m_fd); // errors on closing are not reported
        m_fd = -1;
    }
}

void DayFile::WriteLine(const std::string &line)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd < 0)
        return;
    if (m_held.size() + line.size() > kHeldBytes)
        WriteHeld();
    if (line.size() >= kHeldBytes)
        WriteWhole(line);
    else
        m_held += line;
}

void DayFile::LineDropped()
{
    // A file closed on purpose (the start log after start-up) drops its lines uncounted.
    if (!m_openFailed.load(std::memory_order_acquire))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_openFailed && m_trouble)
        m_trouble->Dropped();
}

void DayFile::WriteHeld()
{
    if (m_held.empty())
        return;
    WriteWhole(m_held);
    m_held.clear();
    if (m_held.capacity() > kHeldBytes)
        m_held.shrink_to_fit();
}

void DayFile::WriteWhole(const std::string &lines)
{
    std::size_t done = 0;
    int error = 0;
    while (done < lines.size()) {
        const ssize_t n = ::write(m_fd, lines.data() + done, lines.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (done == lines.size()) {
        // Lines that only took the room a cut-off write gave back do not show that the
        // disk has room again: the episode goes on until the file grows past where it
        // was stopped or more room than that comes free.
        if (done <= m_givenBack && !RoomBeyond(m_fd, m_givenBack - done)) {
            m_givenBack -= done;
            return;
        }
        m_givenBack = 0;
        m_trouble->Succeeded(m_name);
        return;
    }
    // A log line never holds a raw line feed, so the last one written ends the last
    // whole line that got in; what came after it is taken back out of the file.
    const auto written = lines.begin() + static_cast<std::ptrdiff_t>(done);
    const auto lastEnd = std::find(std::make_reverse_iterator(written), lines.rend(), '\n');
    const std::size_t whole = static_cast<std::size_t>(lines.rend() - lastEnd);
    m_givenBack = 0;
    if (done > whole) {
        const off_t end = ::lseek(m_fd, 0, SEEK_CUR); // just after this write's bytes
        if (end >= 0 && ::ftruncate(m_fd, end - static_cast<off_t>(done - whole)) == 0)
            m_givenBack = done - whole;
    }
    const auto lost = std::count(lines.begin() + static_cast<std::ptrdiff_t>(whole), lines.end(), '\n');
    m_trouble->Failed(m_name, error, static_cast<std::size_t>(lost));
}

} // namespace movra
