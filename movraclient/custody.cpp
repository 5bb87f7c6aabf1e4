/*
 * Keeps two high-water marks per host under one mutex: deliveries raise the first,
 * acknowledgements raise the second but never past the first, and a numbering that starts afresh
 * drops both.
 */
#include "movraclient/custody.h"

#include <algorithm>

namespace movracustody {

Marks HostMarks::Of(std::uint64_t host)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_hosts.find(host);
    return found != m_hosts.end() ? found->second : Marks{};
}

void HostMarks::CheckNextNumber(std::uint64_t host, std::uint64_t nextSeq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_hosts.find(host);
    // With 7 delivered, a next number of 7 or less erases the entry, so Of returns zeros again; 8
    // or more keeps it.
    if (found != m_hosts.end() && found->second.delivered >= nextSeq)
        m_hosts.erase(found);
}

void HostMarks::Delivered(std::uint64_t host, std::uint64_t seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Marks &marks = m_hosts[host];
    marks.delivered = std::max(marks.delivered, seq);
}

bool HostMarks::Acknowledge(std::uint64_t host, std::uint64_t seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_hosts.find(host);
    if (seq == 0 || found == m_hosts.end() || seq > found->second.delivered)
        return false;
    // A late, smaller number still succeeds but cannot lower the mark: 5 after 9 leaves 9.
    found->second.acked = std::max(found->second.acked, seq);
    return true;
}

} // namespace movracustody
