// What the operator and the administrator are told about the running program:
// the link, the counts, the last post, the chosen format, configuration problems.
// No window here: the status line in the window and the service reports of the
// headless program are listeners that show these facts.
//
// To report a new fact: add a member to StatusFacts, a recording method below (or
// call Update directly) and its part in StatusLineText (status/statustext.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/journalline.h"
#include "status/linksteadiness.h"

namespace movra {

struct StatusFacts {
    enum class Link { NotConnected, Connecting, Connected, LostReconnecting };

    bool startupDone = false; // start-up has connected (or tried) and the window runs
    Link link = Link::NotConnected;
    bool linkUnsteady = false; // the link keeps dropping within 30 s of coming back
    std::string host; // "ip:port" as configured
    std::time_t linkSince = 0; // when the link took its present state (0 before the first)
    std::string linkLostReason; // the library's words for the latest drop, empty when none
    unsigned long long messagesReceived = 0;
    // Alarms the service took (a 2xx to the first post or to a retry).
    unsigned long long alarmsForwarded = 0;
    // Alarms whose post failed and that were not kept for a retry: lost to the service.
    unsigned long long alarmsFailed = 0;

    struct Post {
        bool made = false;       // no post yet while false
        bool delivered = false;  // the service answered with a 2xx status
        long httpStatus = 0;     // 0 when no answer came
        std::string failure;     // UTF-8; why the post failed, empty when delivered
        std::time_t when = 0;
    };
    Post lastPost;

    // How long first posts took, in seconds: counts per upper bound (the last bound
    // is +Inf), their sum and their number.
    static constexpr double kLatencyBounds[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0};
    struct Latency {
        unsigned long long counts[std::size(kLatencyBounds) + 1] = {};
        double sum = 0;
        unsigned long long count = 0;
    };
    Latency postLatency;

    // Failed posts kept for retry ("retry": "on" in config.json).
    struct Retries {
        bool on = false;
        std::size_t waiting = 0; // alarms waiting in the outbox
        unsigned long long delivered = 0; // by retries, since the start
        std::time_t oldestKept = 0;       // when the oldest waiting alarm was kept, 0 when none waits
        std::string lastRetry;   // "HTTP 200", "HTTP 500" or libcurl's error text; empty before the first
        std::string problem;     // why the latest failed post could not be kept, empty when it could
    };
    Retries retries;

    // UTF-8; what is wrong with a certificate that keeps posts (first posts or
    // retries) from reaching the service, empty when nothing is.
    std::string certificateProblem;

    bool xmlFormat = false; // "XML格式" is chosen: alarms are not forwarded
    // The window's own, UTF-8, empty before the first: when the event list last
    // emptied itself, and what became of the latest arming command.
    std::string listEmptied;
    std::string armingResult;
    std::vector<std::string> configProblems; // UTF-8, one plain sentence each
    // Kinds of day file ("data_*.log") that cannot be written now: the file and why.
    std::map<std::string, std::string> writeProblems;
};

// The first post of an alarm, as the journal names it and the counts take it.
struct PostReport {
    long httpStatus = 0;       // 0 when no answer came
    std::string failure;       // UTF-8; why no answer came (libcurl's text)
    bool keptForRetry = false; // undelivered, it waits in the outbox for a retry
    double seconds = 0;        // how long the post took
    // The alarm as posted, UTF-8: its area and zone (names, or the codes of an alarm
    // forwarded without names), event, connect and id (with retries on); empty when
    // the alarm has none.
    std::string area, zone, event, connect, id;

    bool Delivered() const { return failure.empty() && httpStatus >= 200 && httpStatus < 300; }
};

// Told about every change; called on the thread that made the change, outside the
// facts' lock, so it may read a snapshot. It must not add or remove listeners.
class StatusListener {
public:
    virtual ~StatusListener() = default;
    // Any fact changed; cheap callers coalesce (one message count per message).
    virtual void OnStatusChanged() = 0;
    // An event that matters happened (connected, link lost, post result, a
    // configuration problem): one UTF-8 line with its priority and fields.
    virtual void OnStatusEvent(const JournalEntry &event) { (void)event; }
};

// Thread-safe: the library's thread, the window's thread and start-up all record
// here, and the board's own steadiness thread says when an unsteady link has
// settled. m_factsMutex guards the facts; m_listenersMutex guards the listener list
// and is held while listeners are told, so RemoveListener returns only once no
// call into the removed listener is in progress. Lock order: m_watchMutex, then
// m_factsMutex; listeners are told with neither held.
class StatusBoard {
public:
    StatusBoard() = default;
    // Stops the steadiness thread; every listener has been removed by then.
    ~StatusBoard();
    StatusBoard(const StatusBoard &) = delete;
    StatusBoard &operator=(const StatusBoard &) = delete;

    StatusFacts Snapshot() const;

    // Changes the facts under the lock, then tells the listeners; a non-empty
    // event is also handed to them as a line.
    void Update(const std::function<void(StatusFacts &)> &change, const JournalEntry &event = JournalEntry());

    // One message received from the host: the hot path of intake, no event.
    void CountMessage();

    void StartupDone();

    // The link. host is "ip:port".
    void Connecting(const std::string &host);
    void Connected();
    void NotConnected();
    // The library's notices. A link that drops within 30 s of being restored is
    // unsteady: said once, then nothing per drop or restore until it has held one
    // state for 30 s, which is said once more (up: steady again; down: lost).
    // `reason`: the library's words for the drop, empty when it gave none.
    void LinkLost(const std::string &reason = std::string());
    void LinkRestored();

    // The first post of a forwarded alarm: an answer with its HTTP status, or a failure.
    void PostFinished(const PostReport &report);

    // A post failed because of a certificate (the problem in plain words), or one
    // reached the service (empty). Said once when the problem starts or changes and
    // once when it is over; nothing when it stays as it was.
    void CertificateProblem(const std::string &problemUtf8);

    // The outbox of failed posts after a change (retries are on from the first call).
    void RetriesChanged(const StatusFacts::Retries &retries);

    void FormatChosen(bool xml);
    void ConfigProblems(const std::vector<std::string> &problemsUtf8);
    // A kind of day file cannot be written (problem: the file and why), or can again
    // (problem empty). Standard error has its own lines for these; no event.
    void WriteProblem(const std::string &kind, const std::string &problem);

    void AddListener(StatusListener *listener);
    void RemoveListener(StatusListener *listener);

private:
    void Tell(const JournalEntry &event);
    void ChangeLink(LinkSteadiness::Say (LinkSteadiness::*notice)(LinkSteadiness::Clock::time_point),
                    StatusFacts::Link link, const std::string &reason);
    // The steadiness thread: waits for an unsteady link's deadline and settles it.
    void WakeSteadinessWatch(bool start);
    void WatchSteadiness();

    // Locks: m_watchMutex before m_factsMutex (the steadiness thread); m_listenersMutex
    // is never held with m_factsMutex, and the listeners are told under it, taking only
    // leaf locks (a queued call, journal lines). All three may be taken under the
    // message lock and WriteTrouble's.
    mutable std::mutex m_factsMutex;
    StatusFacts m_facts;
    unsigned long long m_deliveredFirst = 0; // first posts the service took; guarded by m_factsMutex
    LinkSteadiness m_steadiness; // guarded by m_factsMutex
    std::mutex m_watchMutex;     // guards the three below and starting m_watch
    std::condition_variable m_watchWake;
    bool m_watchWoken = false;
    bool m_watchStop = false;
    std::thread m_watch; // started when the link first turns unsteady
    std::mutex m_listenersMutex;
    std::vector<StatusListener *> m_listeners;
};

} // namespace movra
