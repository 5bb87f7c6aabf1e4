/*
 * Converts a host's state between memory and a file of four text lines followed by binary frames.
 * Writing builds the whole file in memory, puts it in a temporary file and renames that over the
 * old one, so a reader finds either the old state or the new one. Reading undoes the same layout
 * and checks each part before handing over a result. Both sides rely on the movrawire frame
 * encoding, so a change to the layout must be made in both.
 */
#include "tools/hostsim/state.h"

#include "movraclient/wire.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace hostsim {

namespace {

// The file: four text lines, then each kept message as the numbered frame it goes out as.
//   movra-hostsim state 1
//   host 0123456789abcdef
//   next 42
//   kept 3
constexpr char kFirstLine[] = "movra-hostsim state 1";

std::uint64_t RandomId()
{
    // If getrandom fails or falls short, two 32-bit draws fill the upper and lower halves instead.
    std::uint64_t id = 0;
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        std::random_device device;
        id = (std::uint64_t{device()} << 32) ^ device();
    }
    return id != 0 ? id : 1;
}

bool ReadLine(std::istringstream &in, const std::string &key, std::uint64_t &value, int base)
{
    std::string line;
    if (!std::getline(in, line) || line.compare(0, key.size() + 1, key + " ") != 0)
        return false;
    // Checking the characters first turns away what strtoull would accept by itself: leading
    // blanks, a sign or an "0x" prefix. Capital hex digits are refused too.
    const std::string digits = line.substr(key.size() + 1);
    if (digits.empty() || digits.find_first_not_of(base == 16 ? "0123456789abcdef" : "0123456789") != std::string::npos)
        return false;
    // strtoull reports a value too large for 64 bits only through errno, so an older error must be
    // cleared first.
    errno = 0;
    value = std::strtoull(digits.c_str(), nullptr, base);
    return errno == 0;
}

bool WriteAll(int fd, const std::string &bytes)
{
    // A single write may take only part of the bytes, so the loop goes on from `done`; a signal
    // before anything was written just repeats the call.
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Directory(const std::string &path)
{
    // "state" gives ".", "/state" gives "/" and "/a/b/state" gives "/a/b".
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

HostState NewHostState()
{
    HostState state;
    state.hostId = RandomId();
    return state;
}

StateRead ReadState(const std::string &path, HostState &state, std::string &error)
{
    if (access(path.c_str(), F_OK) != 0 && errno == ENOENT)
        return StateRead::kMissing;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        error = path + " cannot be read";
        return StateRead::kBroken;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::istringstream in(bytes);
    std::string first;
    // Filled apart from `state`, which is replaced only after the last check has passed.
    HostState read;
    std::uint64_t kept = 0;
    if (!std::getline(in, first) || first != kFirstLine || !ReadLine(in, "host", read.hostId, 16) ||
        !ReadLine(in, "next", read.nextSeq, 10) || !ReadLine(in, "kept", kept, 10) || read.nextSeq == 0) {
        error = path + " is not a movra-hostsim state file";
        return StateRead::kBroken;
    }
    movrawire::FrameDecoder decoder;
    const auto at = static_cast<std::size_t>(in.tellg());
    decoder.Feed(bytes.data() + at, bytes.size() - at);
    movrawire::Frame frame;
    // Numbers must rise strictly and stay below the next one to give: with next 8, kept 5 and 7
    // pass, while 7 then 5, or an 8, is refused. Starting from 0 also refuses a message numbered
    // 0.
    std::uint64_t previous = 0;
    for (std::uint64_t i = 0; i < kept; ++i) {
        const bool whole =
            decoder.Next(frame) == movrawire::FrameDecoder::Result::kFrame && frame.type == movrawire::kSequenced;
        const std::uint64_t seq = whole ? movrawire::DecodeSeq(frame) : 0;
        if (!whole || seq <= previous || seq >= read.nextSeq) {
            error = path + ": kept message " + std::to_string(i + 1) + " is cut off or out of order";
            return StateRead::kBroken;
        }
        previous = seq;
        read.unacked.push_back({seq, std::string(movrawire::SequencedText(frame))});
    }
    if (decoder.Next(frame) != movrawire::FrameDecoder::Result::kNeedMore) {
        error = path + ": bytes after the last kept message";
        return StateRead::kBroken;
    }
    state = std::move(read);
    return StateRead::kRead;
}

bool WriteState(const std::string &path, const HostState &state, std::string &error)
{
    // Sixteen hex digits and the closing NUL.
    char id[17];
    std::snprintf(id, sizeof id, "%016" PRIx64, state.hostId);
    // Counted while framing, because `unacked.size()` would include the once-only messages: three
    // waiting with one of them once-only gives "kept 2". The gap this leaves in the numbers is
    // fine for ReadState, which asks only for rising order.
    std::uint64_t kept = 0;
    std::string frames;
    for (const KeptMessage &message : state.unacked)
        if (!message.once) {
            frames += movrawire::EncodeSequenced(message.seq, message.text);
            ++kept;
        }
    const std::string bytes = std::string(kFirstLine) + "\nhost " + id + "\nnext " + std::to_string(state.nextSeq) +
                              "\nkept " + std::to_string(kept) + "\n" + frames;

    const std::string temporary = path + ".tmp";
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    const bool written = WriteAll(fd, bytes) && fsync(fd) == 0;
    // Saved because close may overwrite errno before the message is built.
    const int writeError = errno;
    if (close(fd) != 0 || !written) {
        error = temporary + ": " + std::strerror(written ? errno : writeError);
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with its directory.
    const int dir = open(Directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // By now the new file has its final name, so a failure here does not change the result.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace hostsim
