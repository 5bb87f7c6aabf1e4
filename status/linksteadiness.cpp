/*
 * Judges a link by the times of its drops and restores. While steady, a drop is compared with the
 * last restore; once unsteady, each notice only restarts the wait that Settle must see completed.
 */
#include "status/linksteadiness.h"

namespace movra {

LinkSteadiness::Say LinkSteadiness::Lost(Clock::time_point now)
{
    if (m_unsteady) {
        m_up = false;
        m_since = now;
        return Say::Nothing;
    }
    // Restored at 100 s, a drop at 129 s is soon; one at 130 s is ordinary.
    const bool soon = m_restoredAt && now - *m_restoredAt < kLinkSteadyAfter;
    m_restoredAt.reset();
    if (!soon)
        return Say::Lost;
    m_unsteady = true;
    m_up = false;
    m_since = now;
    return Say::Unsteady;
}

LinkSteadiness::Say LinkSteadiness::Restored(Clock::time_point now)
{
    if (m_unsteady) {
        m_up = true;
        m_since = now;
        return Say::Nothing;
    }
    m_restoredAt = now;
    return Say::Restored;
}

LinkSteadiness::Say LinkSteadiness::Settle(Clock::time_point now)
{
    if (!m_unsteady || now - m_since < kLinkSteadyAfter)
        return Say::Nothing;
    m_unsteady = false;
    return m_up ? Say::SteadyUp : Say::SteadyDown;
}

std::optional<LinkSteadiness::Clock::time_point> LinkSteadiness::Deadline() const
{
    if (!m_unsteady)
        return std::nullopt;
    return m_since + kLinkSteadyAfter;
}

} // namespace movra
