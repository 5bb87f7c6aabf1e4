// Failure reasons as the operator's window words them: the common texts of libcurl
// and of the system in Chinese. Logs, the journal and systemd's status line keep
// the original English text.
#pragma once

#include <string>

namespace movra {

// The reason in Chinese when it is one of the common ones (a refused or unreachable
// service, a timeout, a host name not found, a full disk, a denied permission, a
// directory where a file belongs), alone or after a "name: " prefix that stays as it
// is; any other text unchanged.
std::string ReasonInChinese(const std::string &reason);

} // namespace movra
