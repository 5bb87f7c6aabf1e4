// The service's metrics for Prometheus: an endpoint (off unless asked with
// --metrics ADDRESS:PORT) serving the text format at /metrics, read from the status
// board at each scrape: the link, messages, alarms delivered, waiting and failed,
// the last post and how long posts take, the outbox, files that cannot be written.
//
// The endpoint is libmicrohttpd's, on one thread of its own that waits on every
// connection at once: a client that holds a connection open idle, or sends half a
// request, keeps no other waiting, and a connection quiet for kIdleSeconds is
// closed. So a scrape is answered at once whatever other clients do.
//
// Threads: the endpoint's thread reads the board (its lock is held only to copy
// the facts); Start and the destructor run on the main thread.
#pragma once

#include <string>
#include <vector>

struct MHD_Daemon;

namespace movra {

class StatusBoard;

class MetricsEndpoint {
public:
    explicit MetricsEndpoint(const StatusBoard &board);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint &) = delete;
    MetricsEndpoint &operator=(const MetricsEndpoint &) = delete;

    // Listens on `address` (as the command line's --metrics gives it); "" when it does, else why not.
    std::string Start(const std::string &address);
    // The URL it serves, with the port it got (port 0 takes a free one); "" before Start.
    std::string Url() const;

private:
    // A connection that sends nothing for this long is closed.
    static constexpr unsigned kIdleSeconds = 10;
    // Connections served at once; one more is refused until one ends.
    static constexpr unsigned kMostConnections = 256;

private:
    const StatusBoard &m_board;
    MHD_Daemon *m_daemon = nullptr;
    std::string m_url;
};

// The metrics as a scrape gets them, in the text format (also what tests read).
std::string MetricsText(const StatusBoard &board);

} // namespace movra
