#include "shell/metrics.h"

#include <cstdlib>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>

#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "logging/daystamp.h"
#include "logging/statusboard.h"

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
    const std::time_t now = Now();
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

class BoardCollectable : public prometheus::Collectable {
public:
    explicit BoardCollectable(const StatusBoard &board) : m_board(board) {}
    std::vector<MetricFamily> Collect() const override { return Families(m_board.Snapshot()); }

private:
    const StatusBoard &m_board;
};

} // namespace

MetricsEndpoint::MetricsEndpoint(const StatusBoard &board) : m_board(board) {}

MetricsEndpoint::~MetricsEndpoint() = default; // the endpoint's threads end before the board goes

std::string MetricsEndpoint::Start(const std::string &address)
{
    try {
        m_exposer = std::make_unique<prometheus::Exposer>(address, 1);
    } catch (const std::exception &e) {
        return std::string("cannot listen on ") + address + ": " + e.what();
    }
    m_collectable = std::make_shared<BoardCollectable>(m_board);
    m_exposer->RegisterCollectable(m_collectable);
    const std::vector<int> ports = m_exposer->GetListeningPorts();
    const std::string host = address.substr(0, address.rfind(':'));
    m_url = "http://" + host + ":" + (ports.empty() ? address.substr(address.rfind(':') + 1)
                                                     : std::to_string(ports.front())) + "/metrics";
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
