// The status facts as the operator reads them: Chinese texts in UTF-8.
#pragma once

#include <string>

#include "logging/statusboard.h"

namespace movra {

// The running facts: link, messages, forwarded and failed alarms, the last post.
std::string StatusLineText(const StatusFacts &facts);

// What needs the operator's attention (the XML format, a certificate that keeps
// posts from the service, a failed post that cannot be kept, a day file that cannot
// be written, configuration problems); empty when nothing does.
std::string StatusNotesText(const StatusFacts &facts);

// Both on one line, for places that show a single line (systemctl status).
std::string StatusSummaryText(const StatusFacts &facts);

} // namespace movra
