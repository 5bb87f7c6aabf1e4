// The alarms that wait for the host's area table. Every alarm message joins the
// queue with its own codes; a device-information reply forwards all of them, oldest
// first, so a burst of alarms is neither lost nor posted twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace movra {

struct WaitingAlarm {
    std::string text; // the raw alarm message, byte for byte
    std::int32_t eventFlag = 0;
    std::int32_t partCode = 0;
    std::int32_t guardCode = 0;
};

// Not locked: the dialog's message lock guards it.
class WaitingAlarms {
public:
    // Far more than an intrusion trips at once; a full queue means the host does not answer.
    static constexpr std::size_t kCapacity = 1024;

    // Adds the alarm last. When the queue is full, the oldest alarm comes back out to
    // make room; the caller forwards it at once.
    std::optional<WaitingAlarm> Add(WaitingAlarm alarm);

    // Every waiting alarm, oldest first; the queue is empty afterwards.
    std::deque<WaitingAlarm> TakeAll();

    std::size_t Size() const { return m_alarms.size(); }

private:
    std::deque<WaitingAlarm> m_alarms;
};

} // namespace movra
