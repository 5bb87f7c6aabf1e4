// The start of the chain, the same for the window and the service: one call runs
// the steps in their order and leaves the chain connected (or trying) and the start
// log closed.
#pragma once

#include <functional>
#include <string>

#include "forwarding/alarmchain.h"
#include "shell/readconfig.h"

namespace movra {

// The texts the connection is made with, each at most 63 bytes.
struct ConnectionTexts {
    std::string ip;
    std::string port;
    std::string timeout;
};

struct StartOptions {
    // Where messages are shown (the window's list), or nothing (the service).
    MessageView *view = nullptr;
    // Shows the settings read and gives back the texts to connect with: the window
    // fills its three connection fields and reads them back. When empty, what the
    // fields would give back (ConnectionFieldText), so both connect alike.
    std::function<ConnectionTexts(const Settings &settings)> connectWith;
    // A configuration that gives the service nothing to do (Config::unusable) ends the
    // start before the library is initialised.
    bool requireUsable = false;
};

// The start, in this order: the start log opened with its time line and "*************
// program start!"; "open config.json!" (and "Error opening file"); on standard error
// the line about an "authorization" others may read; the configuration's problems to
// the status; the line about an unknown "retry"; the outbox, custody and the waiting
// clock; the library initialised and connected with the texts `connectWith` gives;
// the time line and "************* program end!"; the status told the start is over.
// `chain` must have been made with `config.settings`.
// False when `requireUsable` stopped it (the start log closed, nothing started).
bool StartChain(AlarmChain &chain, const Config &config, const StartOptions &options);

} // namespace movra
