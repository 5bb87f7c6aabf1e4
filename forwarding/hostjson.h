// Host texts as JSON trees. cJSON reads a text byte by byte, so the second byte 0x5C
// of a GBK character (淺 is 9C 5C) is a backslash to it: a host that writes that byte
// as it is sends texts cJSON cannot read, while a host that doubles it (9C 5C 5C, as
// a byte-wise printer writes it) is read as it means. Every host text the program
// parses goes through here, so both kinds of host are read alike.
#pragma once

#include "platform/jsonptr.h"

namespace movra {

// The text up to its first zero byte as cJSON_ParseWithOpts reads it (what follows
// the first value is ignored): every text cJSON parses gives exactly cJSON's tree.
//
// A text cJSON cannot parse gets a second chance when it is valid code page 936 (every
// byte belongs to a character) and holds a double-byte character whose second byte is
// 0x5C: its UTF-8 form is parsed, and every key and string of that tree is converted
// back to GBK, so the tree holds the host's bytes as a parse of the doubled text would.
// A character code page 936 lacks (only a \u escape gives one) keeps the UTF-8 bytes
// cJSON gives such an escape in any text.
//
// `parseEnd`, when given, is set as cJSON_ParseWithOpts sets it, into `text`: after
// the value read, or where a text that fails both ways stopped cJSON's own reading.
// A null text gives null and leaves it unset.
//
// Any thread may call it; it keeps nothing between calls.
movra::JsonPtr ParseHostJson(const char *text, const char **parseEnd = nullptr);

} // namespace movra
