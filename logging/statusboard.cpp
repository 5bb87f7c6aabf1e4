/*
 * Holds the program's status facts under one mutex and tells the registered listeners after each
 * change, with an event text when there is something to say. Most methods hand a small change to
 * Update, which applies it under the facts lock and calls Tell once that is released, so a
 * listener may take a Snapshot. Link losses and returns also pass through a steadiness rule that
 * picks the event, and a thread started at the first unsteady link waits for that rule's deadline.
 * The watch mutex may be held while the facts mutex is taken, never the reverse.
 */
#include "logging/statusboard.h"

#include <algorithm>
#include <optional>

#include "logging/daystamp.h"

namespace movra {

namespace {

// The space goes in only with a host, so an unknown one leaves no gap in the sentence.
std::string HostPhrase(const std::string &host)
{
    return host.empty() ? std::string(u8"报警主机") : std::string(u8"报警主机 ") + host;
}

// "与报警主机 1.2.3.4:8000 的连接…", "与报警主机的连接…"
std::string LinkWith(const std::string &host)
{
    return u8"与" + HostPhrase(host) + (host.empty() ? u8"的连接" : u8" 的连接");
}

using Say = LinkSteadiness::Say;

// Nothing gives an empty text, which Tell takes as a change without an event.
std::string LinkEventText(Say say, const std::string &host)
{
    switch (say) {
    case Say::Lost:
    case Say::SteadyDown:
        return LinkWith(host) + u8"断开，正在重连";
    case Say::Restored:
        return LinkWith(host) + u8"已恢复";
    case Say::Unsteady:
        return LinkWith(host) + u8"不稳定：连上即断，正在重连";
    case Say::SteadyUp:
        return LinkWith(host) + u8"已恢复稳定";
    case Say::Nothing:
        break;
    }
    return std::string();
}

} // namespace

// The flag is set under the watch mutex, so the thread cannot miss it between testing its
// condition and falling asleep. The join comes before the members it uses are destroyed.
StatusBoard::~StatusBoard()
{
    {
        std::lock_guard<std::mutex> lock(m_watchMutex);
        m_watchStop = true;
    }
    m_watchWake.notify_all();
    if (m_watch.joinable())
        m_watch.join();
}

StatusFacts StatusBoard::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_factsMutex);
    return m_facts;
}

// The change runs with the facts mutex held, so it must not call Snapshot or Update, which would
// lock the same mutex again.
void StatusBoard::Update(const std::function<void(StatusFacts &)> &change, const std::string &event)
{
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        change(m_facts);
    }
    // Two threads may get here in another order than they made their changes, so a listener that
    // needs the current state should take it from Snapshot.
    Tell(event);
}

void StatusBoard::CountMessage()
{
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        ++m_facts.messagesReceived;
    }
    Tell(std::string());
}

void StatusBoard::StartupDone()
{
    Update([](StatusFacts &facts) { facts.startupDone = true; });
}

void StatusBoard::Connecting(const std::string &host)
{
    Update([&](StatusFacts &facts) {
        facts.link = StatusFacts::Link::Connecting;
        facts.host = host;
    });
}

void StatusBoard::Connected()
{
    // Read before Update because the event text is an argument, made before the change runs; the
    // host is the one Connecting stored.
    const std::string host = Snapshot().host;
    Update([](StatusFacts &facts) { facts.link = StatusFacts::Link::Connected; },
           u8"已连接" + HostPhrase(host));
}

void StatusBoard::NotConnected()
{
    const std::string host = Snapshot().host;
    Update([](StatusFacts &facts) { facts.link = StatusFacts::Link::NotConnected; },
           u8"未能连接" + HostPhrase(host) + u8"：请检查 config.json 中的 ip、port 和主机是否在运行");
}

void StatusBoard::LinkLost()
{
    ChangeLink(&LinkSteadiness::Lost, StatusFacts::Link::LostReconnecting);
}

void StatusBoard::LinkRestored()
{
    ChangeLink(&LinkSteadiness::Restored, StatusFacts::Link::Connected);
}

// The facts show the link as it is now, unsteady or not; the event says what the
// steadiness rule lets through.
void StatusBoard::ChangeLink(Say (LinkSteadiness::*notice)(LinkSteadiness::Clock::time_point),
                             StatusFacts::Link link)
{
    Say say = Say::Nothing;
    bool unsteady = false;
    std::string host;
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        // The facts mutex guards the steadiness rule too, so its answer and the link facts are set
        // as one step.
        say = (m_steadiness.*notice)(LinkSteadiness::Clock::now());
        unsteady = m_steadiness.Unsteady();
        m_facts.link = link;
        m_facts.linkUnsteady = unsteady;
        host = m_facts.host;
    }
    // Called with the facts mutex released: WatchSteadiness takes the watch mutex first and then
    // the facts mutex, and the opposite order here could deadlock.
    WakeSteadinessWatch(unsteady);
    Tell(LinkEventText(say, host));
}

void StatusBoard::WakeSteadinessWatch(bool start)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    // No thread exists until the link is first unsteady, and none is started once the destructor
    // has set the stop flag.
    if (!m_watch.joinable()) {
        if (!start || m_watchStop)
            return;
        m_watch = std::thread(&StatusBoard::WatchSteadiness, this);
    }
    // The flag keeps a wake that comes while the thread is busy settling or telling; its next wait
    // then returns at once and the deadline is read afresh.
    m_watchWoken = true;
    m_watchWake.notify_all();
}

void StatusBoard::WatchSteadiness()
{
    std::unique_lock<std::mutex> lock(m_watchMutex);
    const auto woken = [this] { return m_watchWoken || m_watchStop; };
    while (!m_watchStop) {
        // Read anew each round, since every loss or return may move it. The watch mutex stays held
        // from here until the wait, so a wake cannot slip in between unnoticed.
        std::optional<LinkSteadiness::Clock::time_point> deadline;
        {
            std::lock_guard<std::mutex> factsLock(m_factsMutex);
            deadline = m_steadiness.Deadline();
        }
        if (deadline)
            m_watchWake.wait_until(lock, *deadline, woken);
        else
            m_watchWake.wait(lock, woken);
        m_watchWoken = false;
        if (m_watchStop)
            break;
        // Released before listeners are called, so a slow one does not block ChangeLink at the
        // watch mutex.
        lock.unlock();
        Say say = Say::Nothing;
        std::string host;
        {
            std::lock_guard<std::mutex> factsLock(m_factsMutex);
            // Reached after an early wake as well as at the deadline; when the rule has nothing to
            // say, facts and listeners are left alone.
            say = m_steadiness.Settle(LinkSteadiness::Clock::now());
            if (say != Say::Nothing)
                m_facts.linkUnsteady = false;
            host = m_facts.host;
        }
        if (say != Say::Nothing)
            Tell(LinkEventText(say, host));
        lock.lock();
    }
}

void StatusBoard::PostAnswered(long httpStatus)
{
    // Any 2xx counts as delivered: 204 does, 302 and 500 do not.
    const bool delivered = httpStatus >= 200 && httpStatus < 300;
    const std::string status = "HTTP " + std::to_string(httpStatus);
    Update(
        [&](StatusFacts &facts) {
            // The conditional yields the counter itself, so exactly one of the two goes up.
            ++(delivered ? facts.alarmsForwarded : facts.alarmsFailed);
            facts.lastPost = StatusFacts::Post{true, delivered, httpStatus, delivered ? std::string() : status,
                                               Now()};
        },
        (delivered ? u8"报警已转发：" : u8"报警转发失败：") + status);
}

void StatusBoard::PostFailed(const std::string &reasonUtf8)
{
    Update(
        [&](StatusFacts &facts) {
            ++facts.alarmsFailed;
            // 0 fills the place of the HTTP status, and the reason text is kept instead.
            facts.lastPost = StatusFacts::Post{true, false, 0, reasonUtf8, Now()};
        },
        u8"报警转发失败：" + reasonUtf8);
}

void StatusBoard::RetriesChanged(std::size_t waiting, const std::string &lastRetry, const std::string &problem)
{
    // The outbox writes its own journal lines; here only the facts change.
    Update([&](StatusFacts &facts) { facts.retries = {true, waiting, lastRetry, problem}; });
}

void StatusBoard::FormatChosen(bool xml)
{
    // Only the choice of XML makes an event; going back to the other format changes the fact
    // without one.
    Update([xml](StatusFacts &facts) { facts.xmlFormat = xml; },
           xml ? std::string(u8"已选 XML格式：此后报警不会转发，转发只读 JSON 格式") : std::string());
}

void StatusBoard::WriteProblem(const std::string &kind, const std::string &problem)
{
    // One problem is kept for each kind: a later one replaces it, an empty one removes it.
    Update([&](StatusFacts &facts) {
        if (problem.empty())
            facts.writeProblems.erase(kind);
        else
            facts.writeProblems[kind] = problem;
    });
}

void StatusBoard::ConfigProblems(const std::vector<std::string> &problemsUtf8)
{
    // The whole list is in the facts before the first event goes out. Two problems make three
    // OnStatusChanged calls and two events.
    Update([&](StatusFacts &facts) { facts.configProblems = problemsUtf8; });
    for (const std::string &problem : problemsUtf8)
        Tell(u8"配置问题：" + problem);
}

// The pointer is not owned: a listener must be removed before it is destroyed. One added twice is
// called twice, and a single removal takes out both.
void StatusBoard::AddListener(StatusListener *listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_listeners.push_back(listener);
}

// Waits for a Tell in progress on another thread, so after the return no callback to this listener
// is running.
void StatusBoard::RemoveListener(StatusListener *listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void StatusBoard::Tell(const std::string &event)
{
    // Held through the callbacks, so a listener must not add or remove listeners, or change the
    // board, from inside one.
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    for (StatusListener *listener : m_listeners) {
        listener->OnStatusChanged();
        if (!event.empty())
            listener->OnStatusEvent(event);
    }
}

} // namespace movra
