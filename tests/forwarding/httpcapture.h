// An HTTP service inside the test: listens on a free loopback port, keeps every
// request it gets and answers with the status and body the test chose, optionally
// only after a delay that the test can cut short.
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

class CaptureServer {
public:
    explicit CaptureServer(int status = 200, std::string body = "ok", std::chrono::milliseconds delay = {});
    ~CaptureServer();
    CaptureServer(const CaptureServer &) = delete;
    CaptureServer &operator=(const CaptureServer &) = delete;

    int port() const { return m_port; }
    std::string url(const std::string &path = "/alarm") const;

    std::vector<CapturedRequest> Requests() const;
    std::vector<std::string> Bodies() const;

private:
    std::unique_ptr<httplib::Server> m_server;
    std::thread m_thread;
    int m_port = -1;
    int m_status;
    std::string m_body;
    std::chrono::milliseconds m_delay;
    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_stopping = false;
    std::vector<CapturedRequest> m_requests;
};

} // namespace movratest
