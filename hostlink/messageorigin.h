// Where a message came from, as the library tells it inside the data callback.
#pragma once

#include <cstdint>
#include <string>

namespace movra {

// The host's id and the message's number on a link that numbers its messages (known),
// nothing otherwise. A host sends again what it did not hear arrived, under the same
// number; a host that lost its numbering starts again from 1.
struct MessageOrigin {
    MessageOrigin() = default;
    MessageOrigin(bool isKnown, std::uint64_t hostId, std::uint64_t number) : known(isKnown), host(hostId), seq(number) {}

    bool known = false;
    std::uint64_t host = 0;
    std::uint64_t seq = 0;
    // The link it came on (counted by the library in this process) and the number that
    // link's hello gave the host's next new message; 0 when the library does not say.
    std::uint64_t link = 0;
    std::uint64_t helloNext = 0;
    // Set by the program: which run of the host's numbering the number belongs to.
    // Receipts counts them in this process; custody names them durably (a tag made
    // when the program first saw the host, or saw it number afresh).
    std::uint64_t generation = 0;
    std::string series;
};

} // namespace movra
