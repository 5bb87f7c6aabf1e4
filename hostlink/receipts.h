// When the host hears that a message arrived. A host that numbers its messages keeps
// each one until it is acknowledged and sends it again on its next link or to the
// program's next start; an acknowledgement covers every message up to its number.
//
// The library is asked to leave the acknowledging to the program (when it can: a
// library of only the eight calls acknowledges each message once its callback
// returned). A message is then acknowledged once the program is done with it and
// with every message before it: an alarm once it was posted (with custody: once it
// is on disk), any other message once it was handled. So what a stop or a crash
// leaves unfinished comes again.
//
// Threads: Start and Stop on the owner's thread before the library is initialised
// and after it is released; OriginOfDelivery on the library's thread inside the
// callback; the rest from any thread (m_mutex, a leaf lock: the library is called
// without it).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hostlink/messageorigin.h"

namespace movra {

class Receipts {
public:
    // How far one host may be told its messages arrived.
    struct AckPoint {
        std::uint64_t host = 0;
        std::uint64_t seq = 0;
        std::uint64_t generation = 0;
        std::string series;
    };

    Receipts() = default;
    ~Receipts();
    Receipts(const Receipts &) = delete;
    Receipts &operator=(const Receipts &) = delete;

    // Before connecting: asks the library to defer acknowledgements. False when it
    // cannot; then nothing here acknowledges anything.
    bool Start();
    // After the library is released: its own acknowledging again.
    void Stop();
    bool Defers() const { return m_defers; }

    // Inside the callback: the host, number and link of a numbered message, when
    // acknowledgements are deferred; nothing otherwise.
    MessageOrigin OriginOfDelivery() const;

    // A numbered message is in the program's hands until Settled. Sets its
    // generation: a host numbers afresh when custody named a new series for it
    // (origin.series), or, without custody, when its hello names a next number not
    // above the newest one received from it in this process; what was in hand of it
    // before no longer counts.
    void Received(MessageOrigin &origin);
    // The program is done with the message (or another keeps it now).
    void Settled(const MessageOrigin &origin);

    // For each host, the newest number up to which every message received is
    // settled, where it moved on since the last acknowledgement.
    std::vector<AckPoint> Points() const;
    // Tells the hosts (through the library).
    void Acknowledge(const std::vector<AckPoint> &points);
    void AcknowledgeSettled() { Acknowledge(Points()); }

private:
    struct Host {
        std::uint64_t generation = 0;
        std::string series;         // as custody names it; empty without custody
        std::uint64_t link = 0;     // the link the latest message came on
        std::uint64_t newest = 0;   // the newest number received
        std::uint64_t acked = 0;    // the newest number acknowledged
        std::set<std::uint64_t> open; // received, not settled
    };

    bool m_defers = false; // set by Start
    mutable std::mutex m_mutex; // guards m_hosts
    std::map<std::uint64_t, Host> m_hosts;
};

} // namespace movra
