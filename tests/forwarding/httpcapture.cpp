/*
 * Runs an httplib server on its own thread, so a test can post to it and then read what arrived.
 * The constructor registers one handler for POSTs to any path, binds the port and returns once the
 * server runs. The handler records a request under m_mutex before it answers, and tests read
 * copies or change the answers under the same mutex. Destruction releases delayed handlers, then
 * stops the server and joins the thread.
 */
#include "httpcapture.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace movratest {

namespace {

std::unique_ptr<httplib::Server> MakeServer(const TlsFiles &tls)
{
    if (tls.certificate.empty())
        return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(tls.certificate.c_str(), tls.key.c_str(),
                                                       tls.clientCa.empty() ? nullptr : tls.clientCa.c_str());
    if (!server->is_valid())
        std::abort(); // files the test made but OpenSSL does not take
    if (tls.refuseWithinHandshake && SSL_CTX_set_max_proto_version(server->ssl_context(), TLS1_2_VERSION) != 1)
        std::abort();
    return server;
}

} // namespace

CaptureServer::CaptureServer(int status, std::string body, std::chrono::milliseconds delay, const TlsFiles &tls)
    : m_server(MakeServer(tls)), m_https(!tls.certificate.empty()), m_status(status), m_body(std::move(body)),
      m_delay(delay)
{
    m_server->Post(R"(.*)", [this](const httplib::Request &request, httplib::Response &response) {
        CapturedRequest captured{request.method, request.path, request.get_header_value("Content-Type"), {}, request.body, {}};
        // A header sent twice gives two entries in headerNames, but the map keeps only the later
        // value.
        for (const auto &header : request.headers) {
            std::string name = header.first;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            captured.headerNames.push_back(name);
            captured.headers[name] = header.second;
        }
        // Recorded before the delay, so a test sees a request whose answer is still pending; the
        // wait gives up the lock meanwhile.
        std::unique_lock<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(captured));
        // A slow service: answers after the delay, or at once when the test ends.
        if (m_delay.count() > 0)
            m_released.wait_for(lock, m_delay, [this] { return m_stopping; });
        // Decided after the delay, so a FailFirst made during it still counts. FailFirst(2) gives
        // 500, 500, then m_status.
        const bool fail = m_failFirst > 0;
        if (fail)
            --m_failFirst;
        response.status = fail ? 500 : m_status;
        response.set_content(fail ? std::string("failed") : m_body, "text/plain");
        for (const auto &header : m_answerHeaders)
            response.set_header(header.first, header.second);
    });
    // Status line and body go out in two writes: without this the second waits for the
    // client's delayed acknowledgement, about 40 ms on a connection libcurl reuses.
    m_server->set_tcp_nodelay(true);
    m_port = m_server->bind_to_any_port("127.0.0.1");
    if (m_port < 0)
        std::abort();
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // A stop before the server runs would be lost and leave the thread serving.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m_server->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            std::abort();
        std::this_thread::yield();
    }
}

CaptureServer::~CaptureServer()
{
    {
        // Set under the lock: a handler between checking m_stopping and going to sleep would
        // otherwise miss the notify and sit out its whole delay, holding up the join.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_released.notify_all();
    m_server->stop();
    m_thread.join();
}

std::string CaptureServer::url(const std::string &path) const
{
    return (m_https ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
}

std::vector<CapturedRequest> CaptureServer::Requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void CaptureServer::FailFirst(int count)
{
    // Replaces what is left of an earlier count rather than adding to it; 0 ends the failures.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failFirst = count;
}

void CaptureServer::AnswerWithHeader(const std::string &name, const std::string &value)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerHeaders[name] = value;
}

std::vector<std::string> CaptureServer::Bodies() const
{
    std::vector<std::string> bodies;
    // Requests() takes m_mutex itself, and the mutex is not recursive, so locking it here too
    // would deadlock.
    for (const CapturedRequest &request : Requests())
        bodies.push_back(request.body);
    return bodies;
}

} // namespace movratest
