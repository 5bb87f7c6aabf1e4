#include "logging/rewrittenfile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace movra {

FILE *OpenRewrittenFile(const std::string &name)
{
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE *file = ::fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

int FinishRewrittenFile(FILE *file)
{
    int error = 0;
    if (std::fflush(file) != 0 || std::ferror(file)) {
        error = errno != 0 ? errno : EIO;
    } else {
        // Only a regular file is cut: a device or pipe in the file's place (/dev/null
        // to drop the answers) has no length to cut.
        struct stat status {};
        const off_t written = ::ftello(file);
        if (written < 0 || ::fstat(::fileno(file), &status) != 0)
            error = errno;
        else if (S_ISREG(status.st_mode) && ::ftruncate(::fileno(file), written) != 0)
            error = errno;
    }
    if (std::fclose(file) != 0 && error == 0)
        error = errno;
    return error;
}

} // namespace movra
