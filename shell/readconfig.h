// Reading config.json in the working directory, once, at start: the window and the
// service both do it the same way.
#pragma once

#include <string>
#include <vector>

#include "forwarding/alarmchain.h"

namespace movra {

// Writes "open config.json!" (and "Error opening file" when it cannot be read) to the
// start log, fills the chain's "ip", "port", "timeout", "url", "retry", "cafile",
// "clientcert", "clientkey" and "authorization" texts when the file parses, and
// tells the status board what is wrong with it. A file holding "authorization" that
// others may read is said on standard error.
// Returns why the service has nothing to do with these settings (the file cannot be
// read or does not parse, it names no host to connect to or no URL to post to),
// one English sentence; empty when they are usable, mistakes or not.
std::string ReadConfig(AlarmChain &chain);

// What --check-config says of a configuration file: every mistake the program
// would say at start (standard error and the status line), the line about an
// "authorization" others may read, and the line about a "retry" it does not know,
// each a line of its own; empty when there are none. Relative file names in it are
// taken from the working directory, as the program takes them.
std::vector<std::string> CheckConfigFile(const std::string &path);

// What a connection field of the window gives back for a configuration text, which
// is what the connection is made with: the text up to a NUL, through the field's
// characters (a byte that starts no GBK character comes back as '?'), at most the
// 63 bytes its 64-byte buffer takes. The service connects with the same.
std::string ConnectionFieldText(const std::string &text);

} // namespace movra
