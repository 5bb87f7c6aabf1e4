// One alarm's POST: the request is built here, the same way for a first post and for
// every retry, from the post settings (PostTarget), and performed here.
//
// Every post gets: method POST to the target's URL; only http and https, for the URL
// and for any redirect (none is followed: a 3xx answer is an answer); the header
// "Content-Type: application/x-www-form-urlencoded", the alarm's id header when it
// has an id and the Authorization header when the target has one; a 3-second limit;
// the body with its exact length; no signals (the program has several threads); the
// target's TLS settings. They differ only in what is done with the answer and how the
// transfer is run:
// - a first post (PostFirstTry) sets libcurl up and tears it down around the post and
//   keeps the answer in the day's response file;
// - retries (RetryTransfers) go through one multi handle that keeps its connection
//   between them and can be woken to cut one short; their answers are not kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>

#include "forwarding/http/curllibrary.h"
#include "forwarding/http/posttarget.h"

namespace movra {

class HandlingWatch;

// The header that names the alarm in a post.
constexpr const char kAlarmIdHeader[] = "X-Movra-Alarm-Id";

// How a post went.
struct PostOutcome {
    bool answered = false;  // the service answered (any status)
    long httpStatus = 0;    // its status when it answered
    std::string error;      // why no answer came (libcurl's text, or why no transfer ran); empty when answered
    bool abandoned = false; // cut short because the program is stopping
    double seconds = 0;     // how long the transfer took
    // What is wrong with a certificate when that is why no answer came, in plain
    // words (CertificateProblem); empty otherwise.
    std::string certificateProblem;

    // The service took it: a 2xx answer.
    bool Delivered() const { return answered && httpStatus >= 200 && httpStatus <= 299; }
    // Why it did not deliver: empty for a 2xx answer, "HTTP 500" for another status,
    // otherwise the error.
    std::string Failure() const;
    // What came of it in a few words: "HTTP 200", "HTTP 503", or the error.
    std::string Words() const;
};

// libcurl's write callback: the answer's bytes go to the response file. Returns the
// items fwrite wrote, so a short write makes libcurl stop with a write error.
std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file);

// An alarm's first post: libcurl set up and torn down around it, the answer into the
// day's response file (when that cannot be opened the post goes all the same and
// standard error says so once). With an id the alarm's id header goes along.
// `abort` (may be null) cuts the transfer short when it turns true; `progress` (may
// be null) is told around it.
PostOutcome PostFirstTry(const PostTarget &target, const std::string &body, const std::string &id,
                         const std::atomic<bool> *abort = nullptr, HandlingWatch *progress = nullptr);

// The retries' transfers: libcurl held set up for their life, so that first posts on
// other threads only count references; one multi handle, whose connection and TLS
// session later retries use again. Post on one thread at a time; Wake from any.
class RetryTransfers {
public:
    RetryTransfers();
    ~RetryTransfers();
    RetryTransfers(const RetryTransfers &) = delete;
    RetryTransfers &operator=(const RetryTransfers &) = delete;

    // Why libcurl cannot be loaded, empty when it was.
    const std::string &LoadProblem() const { return m_loadProblem; }
    // Whether retries can be made: libcurl is loaded and has given a multi handle.
    bool Ready() const { return m_multi != nullptr; }
    // One retry of `id`; cut short (abandoned) once `abort` is true and Wake was called.
    // `newConnection`: no connection or TLS session of earlier retries is used (a TLS
    // file was replaced since).
    PostOutcome Post(const PostTarget &target, const std::string &body, const std::string &id,
                     const std::atomic<bool> &abort, bool newConnection);
    // Wakes a retry in flight so it sees its abort at once.
    void Wake();

private:
    const CurlLibrary *m_curl = nullptr; // null when libcurl cannot be loaded
    CURLM *m_multi = nullptr;
    std::string m_loadProblem;
};

} // namespace movra
