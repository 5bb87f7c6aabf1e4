// Message intake: the data callback registered with the alarm host client library.
#pragma once

#include <cstddef>

namespace movra {

// The event list is emptied before a message is listed when it holds more than 1024
// lines, or when its texts together pass this many bytes: a host sending messages of
// the largest size cannot make the list hold more than this plus one line (at most
// 4 MiB, what the content viewer shows). Ordinary messages of up to 64 KiB never
// reach it before the line limit does.
constexpr std::size_t kListedTextBudget = 64u * 1024u * 1024u;

} // namespace movra
