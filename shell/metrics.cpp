#include "shell/metrics.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>

#include <netdb.h>
#include <sys/socket.h>

#include <microhttpd.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "logging/daystamp.h"
#include "status/statusboard.h"

namespace movra {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

MetricFamily Family(const char *name, const char *help, MetricType type, double value)
{
    ClientMetric metric;
    if (type == MetricType::Counter)
        metric.counter.value = value;
    else
        metric.gauge.value = value;
    return MetricFamily{name, help, type, {metric}};
}

double SecondsSince(std::time_t then, std::time_t now)
{
    return then > 0 && now > then ? static_cast<double>(now - then) : 0.0;
}

std::vector<MetricFamily> Families(const StatusFacts &facts)
{
    const std::time_t now = SteadyWallNow(); // durations that a step of the system clock does not move
    std::vector<MetricFamily> families;
    families.push_back(Family("movra_link_up", "1 while the link to the alarm host is up, else 0", MetricType::Gauge,
                              facts.link == StatusFacts::Link::Connected ? 1 : 0));
    families.push_back(Family("movra_link_state_seconds", "Seconds since the link took its present state (up or down)",
                              MetricType::Gauge, SecondsSince(facts.linkSince, now)));
    families.push_back(Family("movra_link_unsteady", "1 while the link keeps dropping right after it comes back",
                              MetricType::Gauge, facts.linkUnsteady ? 1 : 0));
    families.push_back(Family("movra_messages_received_total", "Messages received from the alarm host",
                              MetricType::Counter, static_cast<double>(facts.messagesReceived)));
    families.push_back(Family("movra_alarms_delivered_total",
                              "Alarms the service took (2xx to the first post or to a retry)", MetricType::Counter,
                              static_cast<double>(facts.alarmsForwarded)));
    families.push_back(Family("movra_alarms_waiting", "Alarms waiting in the outbox for a retry", MetricType::Gauge,
                              static_cast<double>(facts.retries.waiting)));
    families.push_back(Family("movra_alarms_failed_total", "Alarms whose post failed and that were not kept for a retry",
                              MetricType::Counter, static_cast<double>(facts.alarmsFailed)));
    families.push_back(Family("movra_last_post_http_status",
                              "HTTP status of the last first post, 0 when it got no answer or none was made",
                              MetricType::Gauge, static_cast<double>(facts.lastPost.httpStatus)));
    families.push_back(Family("movra_last_post_timestamp_seconds", "When the last first post ended (Unix time), 0 before",
                              MetricType::Gauge, static_cast<double>(facts.lastPost.when)));

    ClientMetric latency;
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < std::size(StatusFacts::kLatencyBounds); ++i) {
        cumulative += facts.postLatency.counts[i];
        latency.histogram.bucket.push_back({cumulative, StatusFacts::kLatencyBounds[i]});
    }
    cumulative += facts.postLatency.counts[std::size(StatusFacts::kLatencyBounds)];
    latency.histogram.bucket.push_back({cumulative, std::numeric_limits<double>::infinity()});
    latency.histogram.sample_count = facts.postLatency.count;
    latency.histogram.sample_sum = facts.postLatency.sum;
    families.push_back(MetricFamily{"movra_post_duration_seconds", "How long first posts took, answered or not",
                                    MetricType::Histogram, {latency}});

    families.push_back(Family("movra_outbox_alarms", "Alarm files in the outbox (retries on)", MetricType::Gauge,
                              static_cast<double>(facts.retries.waiting)));
    families.push_back(Family("movra_outbox_oldest_age_seconds",
                              "Age of the oldest alarm in the outbox, 0 when none waits", MetricType::Gauge,
                              SecondsSince(facts.retries.oldestKept, now)));
    families.push_back(Family("movra_outbox_problem", "1 while failed posts cannot be kept in the outbox",
                              MetricType::Gauge, facts.retries.problem.empty() ? 0 : 1));

    MetricFamily writes{"movra_write_problem", "1 for each kind of day file that cannot be written now (full disk...)",
                        MetricType::Gauge, {}};
    for (const auto &kindAndProblem : facts.writeProblems) {
        ClientMetric metric;
        metric.label = {{"file", kindAndProblem.first}};
        metric.gauge.value = 1;
        writes.metric.push_back(metric);
    }
    families.push_back(writes);
    families.push_back(Family("movra_config_problems", "Mistakes found in config.json at start", MetricType::Gauge,
                              static_cast<double>(facts.configProblems.size())));
    families.push_back(Family("movra_certificate_problem", "1 while posts fail on a certificate", MetricType::Gauge,
                              facts.certificateProblem.empty() ? 0 : 1));
    return families;
}

// Answers GET (and HEAD) /metrics with the text format; 404 elsewhere, 405 for
// another method. Runs on the endpoint's thread once a request's head is in.
MHD_Result Answer(void *cls, MHD_Connection *connection, const char *url, const char *method,
                  const char * /*version*/, const char * /*uploadData*/, std::size_t *uploadSize, void **state)
{
    // A body (none is expected) is taken in and dropped before the answer.
    static int first;
    if (*state == nullptr) {
        *state = &first;
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        *uploadSize = 0;
        return MHD_YES;
    }
    const std::string path = url ? url : "";
    const std::string verb = method ? method : "";
    unsigned status = MHD_HTTP_OK;
    std::string body;
    if (path != "/metrics") {
        status = MHD_HTTP_NOT_FOUND;
        body = "Not found: the metrics are at /metrics\n";
    } else if (verb != "GET" && verb != "HEAD") {
        status = MHD_HTTP_METHOD_NOT_ALLOWED;
        body = "Only GET and HEAD\n";
    } else {
        body = MetricsText(*static_cast<const StatusBoard *>(cls));
    }
    MHD_Response *response = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                            status == MHD_HTTP_OK ? "text/plain; version=0.0.4; charset=utf-8"
                                                  : "text/plain; charset=utf-8");
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

} // namespace

MetricsEndpoint::MetricsEndpoint(const StatusBoard &board) : m_board(board) {}

MetricsEndpoint::~MetricsEndpoint()
{
    if (m_daemon)
        MHD_stop_daemon(m_daemon); // its thread ends before the board goes
}

std::string MetricsEndpoint::Start(const std::string &address)
{
    // "HOST:PORT" or "[IPv6]:PORT", as the command line gives it.
    const std::size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (const int error = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); error != 0)
        return "cannot listen on " + address + ": " + ::gai_strerror(error);
    const bool ipv6 = found->ai_family == AF_INET6;
    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD; // epoll on Linux: one thread for every connection
    if (ipv6)
        flags |= MHD_USE_IPv6;
    m_daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Answer, const_cast<StatusBoard *>(&m_board),
                                MHD_OPTION_SOCK_ADDR, found->ai_addr, MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
                                MHD_OPTION_CONNECTION_LIMIT, kMostConnections, MHD_OPTION_END);
    const int error = errno;
    ::freeaddrinfo(found);
    if (!m_daemon)
        return "cannot listen on " + address + ": " + std::strerror(error);
    const MHD_DaemonInfo *bound = MHD_get_daemon_info(m_daemon, MHD_DAEMON_INFO_BIND_PORT);
    const std::string shownHost = ipv6 ? "[" + host + "]" : host;
    m_url = "http://" + shownHost + ":" + (bound && bound->port ? std::to_string(bound->port) : port) + "/metrics";
    return std::string();
}

std::string MetricsEndpoint::Url() const
{
    return m_url;
}

std::string MetricsText(const StatusBoard &board)
{
    return prometheus::TextSerializer().Serialize(Families(board.Snapshot()));
}

} // namespace movra
