// Files that must reach the disk whole (the custody journal, the outbox): every byte
// written whatever the short writes, the directory flushed so that a new name or a
// rename survives a crash, and the words that say what failed.
#pragma once

#include <cstdint>
#include <string>

namespace movra {

// "<what> <path>: <the C library's text for error>", e.g. "cannot flush outbox: No
// space left on device".
std::string FileProblem(const std::string &what, const std::string &path, int error);

// Writes all of `bytes` at the file's offset, retrying short and interrupted writes;
// false with errno set on failure (ENOSPC when the file takes no more).
bool WriteAll(int fd, const std::string &bytes);
// The same at `offset`, leaving the file's offset alone.
bool WriteAllAt(int fd, const std::string &bytes, std::uint64_t offset);

// Flushes the directory itself to disk (fsync), so the names made, renamed or
// removed in it last; why it could not, empty when it did.
std::string FlushDirectory(const std::string &directory);

} // namespace movra
