// The HTTP post of an enriched alarm.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "forwarding/curllibrary.h"
#include "forwarding/posttarget.h"
#include "logging/statusboard.h"

namespace movra {

class HandlingWatch;

// libcurl's write callback: the answer's bytes go to the response file. Returns the
// items fwrite wrote, so a short write makes libcurl stop with a write error.
std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file);

// How the first post of an alarm went.
struct FirstPost {
    bool answered = false;   // the service answered (any status)
    long httpStatus = 0;     // its status when it answered
    std::string error;       // why no answer came (libcurl's text, or why no transfer ran); empty when answered
    bool abandoned = false;  // cut short because the program is stopping
    double seconds = 0;      // how long the transfer took
    // What is wrong with a certificate when that is why no answer came, in plain
    // words (CertificateProblem); empty otherwise.
    std::string certificateProblem;
    // Why it did not deliver, for the outbox: empty for a 2xx answer.
    std::string Failure() const;
};

// Posts `body` (key= and the JSON, as FormBody makes it) to the target's URL as a
// first post is made: the one header, the 3-second limit, the answer into the day's
// response file; the target's TLS settings and Authorization header when it has
// them. With an id, the alarm's id header goes along. `abort` (may be null) cuts the
// transfer short when it turns true; `progress` (may be null) is told around it.
FirstPost PostFirstTry(const PostTarget &target, const std::string &body, const std::string &id,
                       const std::atomic<bool> *abort = nullptr, HandlingWatch *progress = nullptr);

// The alarm a post is for (its JSON in UTF-8), as the journal names it.
PostReport DescribePostedAlarm(const std::string &json, const std::string &id);

} // namespace movra
