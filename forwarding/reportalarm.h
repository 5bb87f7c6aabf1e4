// The HTTP post of an enriched alarm.
#pragma once

#include <cstddef>

namespace movra {

// libcurl's write callback: the answer's bytes go to the response file. Returns the
// items fwrite wrote, so a short write makes libcurl stop with a write error.
std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file);

} // namespace movra
