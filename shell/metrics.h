// The service's metrics for Prometheus: an endpoint (off unless asked with
// --metrics ADDRESS:PORT) serving the text format at /metrics, read from the status
// board at each scrape: the link, messages, alarms delivered, waiting and failed,
// the last post and how long posts take, the outbox, files that cannot be written.
//
// Threads: the endpoint's own threads read the board (its lock is held only to copy
// the facts); Start and the destructor run on the main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace prometheus {
class Exposer;
class Collectable;
} // namespace prometheus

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
    const StatusBoard &m_board;
    std::shared_ptr<prometheus::Collectable> m_collectable;
    std::unique_ptr<prometheus::Exposer> m_exposer;
    std::string m_url;
};

// The metrics as a scrape gets them, in the text format (also what tests read).
std::string MetricsText(const StatusBoard &board);

} // namespace movra
