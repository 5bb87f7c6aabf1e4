// What the library has delivered and acknowledged of each numbering host, kept for the
// life of the process: a message a host sends again after a reconnect, or after its
// own restart, is not handed to the program a second time.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace movracustody {

struct Marks {
    std::uint64_t delivered = 0; // the newest number handed to the callback
    std::uint64_t acked = 0;     // every number up to this one may be acknowledged
};

// Thread-safe; a leaf lock: nothing else is locked while it is held.
class HostMarks {
public:
    Marks Of(std::uint64_t host);
    // A host whose next number is not above what was delivered has started its
    // numbering afresh (its kept state was lost): what it sends now is new.
    void CheckNextNumber(std::uint64_t host, std::uint64_t nextSeq);
    // `seq` is being handed to the callback: from now on it is not delivered again, and
    // the program may acknowledge it (from inside the callback too).
    void Delivered(std::uint64_t host, std::uint64_t seq);
    // Marks everything up to `seq` for acknowledgement; false when `seq` is 0 or was not
    // delivered yet.
    bool Acknowledge(std::uint64_t host, std::uint64_t seq);

private:
    std::mutex m_mutex;
    std::unordered_map<std::uint64_t, Marks> m_hosts;
};

} // namespace movracustody
