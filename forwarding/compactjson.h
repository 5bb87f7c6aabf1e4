// The enriched alarm's text: cJSON's compact print, with numbers written by the
// program's own rule rather than by whatever the installed cJSON prints.
#pragma once

#include <string>

struct cJSON;

namespace movra {

// A value that is not finite as null; zero as 0; a whole number in the 32-bit signed range as %d; any other whole
// number below 1e60 in magnitude as %.0f; below 1e-6 or above 1e9 in magnitude as
// %e; everything else as %f. Always with a full stop, whatever the process locale.
std::string FormatJsonNumber(double value);

// The tree without white space between tokens, members in their order, strings
// escaped as cJSON escapes them, numbers by FormatJsonNumber. The number items of
// the tree are turned into raw items holding their text. Empty when printing fails.
std::string PrintCompact(cJSON *tree);

} // namespace movra
