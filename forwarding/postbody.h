// The POST body as the service receives it: the form field key holding the enriched
// alarm's JSON in UTF-8, readable back exactly by any standard form decoder.
#pragma once

#include <string>

struct cJSON;

namespace movra {

// The tree's compact JSON (as PrintCompact prints it) from the UTF-8 form of every
// string and key. A GBK character whose second byte is 0x5C stays one character here,
// where the byte-wise GBK print escapes that byte as a backslash.
std::string PrintCompactUtf8(const cJSON *tree);

// "key=" and the JSON with exactly % & + percent-encoded (%25 %26 %2B): the bytes a
// form decoder would otherwise read as an escape, a field separator or a blank. All
// other bytes stay as they are, so a body without those three is the plain JSON.
std::string FormBody(const std::string &utf8Json);

} // namespace movra
