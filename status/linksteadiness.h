// Whether the link to the host holds, from the library's lost and restored notices:
// a link that comes back and drops again within 30 s is unsteady (a host that
// accepts and closes at once), and the operator is told so once instead of at
// every attempt; once it has held one state for 30 s it is steady again.
#pragma once

#include <chrono>
#include <optional>

namespace movra {

// How long a restored link must stay up before a drop is an ordinary one again, and
// how long an unsteady link must hold one state to be steady again. The library
// starts its reconnect waits over after the same time.
constexpr std::chrono::seconds kLinkSteadyAfter{30};

// Not thread-safe: the status board keeps it under its lock. Times are given by the
// caller, so the rule can be followed step by step.
class LinkSteadiness {
public:
    using Clock = std::chrono::steady_clock;

    // What the operator is told of a change. Nothing: a drop or a restore of a link
    // already said to be unsteady.
    enum class Say { Nothing, Lost, Restored, Unsteady, SteadyUp, SteadyDown };

    Say Lost(Clock::time_point now);
    Say Restored(Clock::time_point now);
    // An unsteady link that has held its state until Deadline() is steady again,
    // up or down; Nothing before.
    Say Settle(Clock::time_point now);

    bool Unsteady() const { return m_unsteady; }
    // When an unsteady link settles if nothing changes first; nothing while steady.
    std::optional<Clock::time_point> Deadline() const;

private:
    bool m_unsteady = false;
    bool m_up = false;                             // while unsteady: the last change
    Clock::time_point m_since;                     // while unsteady: when it came
    std::optional<Clock::time_point> m_restoredAt; // while steady: the restore said last
};

} // namespace movra
