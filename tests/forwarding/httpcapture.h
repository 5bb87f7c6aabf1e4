// An HTTP service inside the test: listens on a free loopback port, keeps every
// request it gets and answers with the status and body the test chose, optionally
// only after a delay that the test can cut short. With TLS files it is an HTTPS
// service, and may ask every client for a certificate.
#pragma once

#include "support/loopback.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace movratest {

struct CapturedRequest {
    std::string method;
    std::string path;
    std::string contentType;
    std::vector<std::string> headerNames; // lower case, as sent
    std::string body;
    std::map<std::string, std::string> headers; // lower-case name to value
};

// The files of an HTTPS service: its certificate and key (PEM) and, when clients must
// show a certificate, the CA that must have issued it.
struct TlsFiles {
    std::string certificate;
    std::string key;
    std::string clientCa; // empty: no client certificate asked for
    // TLS 1.2 at most, so a client certificate is refused within the handshake. With
    // TLS 1.3 the refusal comes after it, racing the client's request: whether the
    // client reads the service's alert or only a broken connection is down to timing.
    bool refuseWithinHandshake = false;
};

class CaptureServer {
public:
    explicit CaptureServer(int status = 200, std::string body = "ok", std::chrono::milliseconds delay = {},
                           const TlsFiles &tls = {});
    ~CaptureServer();
    CaptureServer(const CaptureServer &) = delete;
    CaptureServer &operator=(const CaptureServer &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/alarm") const;

    std::vector<CapturedRequest> Requests() const;
    std::vector<std::string> Bodies() const;

    // The next `count` requests are answered 500 "failed" (a service that comes back).
    void FailFirst(int count);
    // Every answer from now on carries this header too (a redirect's Location).
    void AnswerWithHeader(const std::string &name, const std::string &value);

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
    bool m_https = false;
    int m_failFirst = 0; // guarded by m_mutex
    int m_status;
    std::string m_body;
    std::chrono::milliseconds m_delay;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_stopping = false;
    std::vector<CapturedRequest> m_requests;
    std::map<std::string, std::string> m_answerHeaders;
};

} // namespace movratest
