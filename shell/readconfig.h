// Reading config.json in the working directory, once, at start: the window and the
// service both do it the same way.
#pragma once

#include "forwarding/alarmchain.h"

namespace movra {

// Writes "open config.json!" (and "Error opening file" when it cannot be read) to the
// start log, fills the chain's "ip", "port", "timeout", "url" and "retry" texts when
// the file parses, and tells the status board what is wrong with it.
void ReadConfig(AlarmChain &chain);

} // namespace movra
