// What a numbering host keeps across a restart (--state FILE): its id, the number its
// next message gets and the messages no client has acknowledged yet.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace hostsim {

struct KeptMessage {
    std::uint64_t seq = 0;
    std::string text; // GBK, as sent
    // A text holding a NUL byte breaks the link of any client that reads it, so it
    // waits only for the next link and goes out once: it is neither kept until
    // acknowledged nor written to the state file.
    bool once = false;
};

struct HostState {
    std::uint64_t hostId = 0;
    std::uint64_t nextSeq = 1; // numbers start at 1
    std::deque<KeptMessage> unacked; // oldest first
};

// A fresh host: a random non-zero id, numbering from 1.
HostState NewHostState();

enum class StateRead { kRead, kMissing, kBroken };

// Reads a state file; kMissing (a first start) and kBroken leave `state` alone, kBroken
// with a reason in `error`.
StateRead ReadState(const std::string &path, HostState &state, std::string &error);

// Writes the state file atomically (a temporary file beside it, flushed to disk, then
// renamed over it); false with a reason in `error`.
bool WriteState(const std::string &path, const HostState &state, std::string &error);

} // namespace hostsim
