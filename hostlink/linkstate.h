// The library's own messages about its link to the host: lost, then restored.
#pragma once

#include <string>

namespace movra {

enum class LinkStateNotice { None, Lost, Restored };

// Which link-state message the text is, in JSON or in the library's XML form;
// None for every other message. Cheap for ordinary messages (one byte search).
// `reason` (may be null) gets a lost link's "reason" member, when it has one.
LinkStateNotice ReadLinkStateNotice(const char *text, std::string *reason = nullptr);

} // namespace movra
