// The library's own messages about its link to the host: lost, then restored.
#pragma once

namespace movra {

enum class LinkStateNotice { None, Lost, Restored };

// Which link-state message the text is, in JSON or in the library's XML form;
// None for every other message. Cheap for ordinary messages (one byte search).
LinkStateNotice ReadLinkStateNotice(const char *text);

} // namespace movra
