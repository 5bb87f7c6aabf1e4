// The HTTP post of an enriched alarm.
#pragma once

#include <cstddef>

#include "forwarding/curllibrary.h"
#include "shell/statusboard.h"

namespace movra {

// libcurl's write callback: the answer's bytes go to the response file. Returns the
// items fwrite wrote, so a short write makes libcurl stop with a write error.
std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file);

// The status board learns how a finished transfer went: the HTTP status of the
// answer, or libcurl's text for a transfer that failed.
void ReportPostResult(StatusBoard &status, const CurlLibrary &lib, CURL *curl, CURLcode result);

} // namespace movra
