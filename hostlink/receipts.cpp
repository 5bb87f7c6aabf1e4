/*
 * Keeps, for each host, the numbers of messages still in hand and derives from them how far that
 * host may be told. Received enters a message under the origin OriginOfDelivery gave it, Settled
 * takes it out, and Points and Acknowledge carry the progress to the library. Unless Start
 * succeeded, origins stay unknown and nothing is acknowledged.
 */
#include "hostlink/receipts.h"

#include <algorithm>

#include "MovraClientCustody.h"

namespace movra {

Receipts::~Receipts()
{
    Stop();
}

bool Receipts::Start()
{
    if (m_defers)
        return true;
    // Weak symbols may be null, so the addresses are tested before the first call; later calls
    // rely on m_defers instead.
    m_defers = tarq_zavik_client_set_ack_mode && tarq_zavik_client_acknowledge &&
               tarq_zavik_client_get_message_origin && tarq_zavik_client_set_ack_mode(1) != 0;
    return m_defers;
}

void Receipts::Stop()
{
    if (m_defers && tarq_zavik_client_set_ack_mode)
        tarq_zavik_client_set_ack_mode(0);
    m_defers = false;
}

MessageOrigin Receipts::OriginOfDelivery() const
{
    MessageOrigin origin;
    unsigned long long host = 0;
    unsigned long long seq = 0;
    if (!m_defers || tarq_zavik_client_get_message_origin(&host, &seq) != 1)
        return origin;
    origin.known = true;
    origin.host = host;
    origin.seq = seq;
    unsigned long long link = 0;
    unsigned long long next = 0;
    if (tarq_zavik_client_get_message_link && tarq_zavik_client_get_message_link(&link, &next) == 1) {
        origin.link = link;
        origin.helloNext = next;
    }
    return origin;
}

void Receipts::Received(MessageOrigin &origin)
{
    if (!origin.known)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    Host &host = m_hosts[origin.host];
    bool afresh = false;
    if (!origin.series.empty()) {
        afresh = !host.series.empty() && origin.series != host.series;
        host.series = origin.series;
    } else if (origin.link != 0 && origin.link != host.link) {
        // With newest at 40, a new link whose hello names 12 means renumbering, while 41 carries
        // on the old run.
        afresh = host.newest != 0 && origin.helloNext <= host.newest;
    }
    host.link = origin.link;
    if (afresh) {
        // The new generation makes Settled and Acknowledge ignore origins and points of the old
        // run, whose numbers can recur.
        const std::uint64_t generation = host.generation + 1;
        const std::string series = host.series;
        host = Host{};
        host.generation = generation;
        host.series = series;
        host.link = origin.link;
    }
    origin.generation = host.generation;
    host.newest = std::max(host.newest, origin.seq);
    // A resent number already acknowledged stays out: in open it would pull Points back below
    // acked.
    if (origin.seq > host.acked)
        host.open.insert(origin.seq);
}

void Receipts::Settled(const MessageOrigin &origin)
{
    if (!origin.known)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_hosts.find(origin.host);
    if (found != m_hosts.end() && found->second.generation == origin.generation)
        found->second.open.erase(origin.seq);
}

std::vector<Receipts::AckPoint> Receipts::Points() const
{
    std::vector<AckPoint> points;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &[id, host] : m_hosts) {
        // With newest 9 and open {6, 8} this gives 5; with open empty, 9. Numbers entered in open
        // are at least 1, so the subtraction cannot wrap.
        const std::uint64_t upTo = host.open.empty() ? host.newest : *host.open.begin() - 1;
        if (upTo > host.acked)
            points.push_back({id, upTo, host.generation, host.series});
    }
    return points;
}

void Receipts::Acknowledge(const std::vector<AckPoint> &points)
{
    if (!m_defers)
        return;
    for (const AckPoint &point : points) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            Host &host = m_hosts[point.host];
            if (point.generation != host.generation || point.seq <= host.acked)
                continue; // the host numbers afresh since, or it was told already
            // Moved under the lock before the call, so two threads holding the same point send it
            // once.
            host.acked = point.seq;
        }
        // Kept by the library while the link is down, and sent after the host's next hello.
        tarq_zavik_client_acknowledge(point.host, point.seq);
    }
}

} // namespace movra
