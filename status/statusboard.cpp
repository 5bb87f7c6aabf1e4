/*
 * Keeps the status facts under one lock and passes their changes to the listeners. A recording
 * method changes the facts in a locked block, leaves it and then calls Tell, with an event line
 * where the change deserves one. Link notices first go through the steadiness rule, which may let
 * the facts change without an event. The board's own thread, started by the first unsteady notice,
 * waits until the link has held one state long enough and reports how it settled.
 */
#include "status/statusboard.h"

#include <algorithm>
#include <optional>

#include "logging/daystamp.h"
#include "platform/stopthread.h"

namespace movra {

namespace {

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
using Priority = JournalPriority;

// A drop says why when the library said: "…断开（closed by the host），正在重连".
JournalEntry LinkEvent(Say say, const std::string &host, const std::string &reason)
{
    const std::string why = reason.empty() ? std::string() : u8"（" + reason + u8"）";
    switch (say) {
    case Say::Lost:
    case Say::SteadyDown:
        return {Priority::Warning, LinkWith(host) + u8"断开" + why + u8"，正在重连", {}};
    case Say::Restored:
        return {Priority::Info, LinkWith(host) + u8"已恢复", {}};
    case Say::Unsteady:
        return {Priority::Warning, LinkWith(host) + u8"不稳定：连上即断，正在重连", {}};
    case Say::SteadyUp:
        return {Priority::Info, LinkWith(host) + u8"已恢复稳定", {}};
    case Say::Nothing:
        break;
    }
    // An entry with empty text makes Tell announce the change without an event line.
    return {};
}

// Which alarm: "（区域 仓库，防区 前门，事件 入侵，ID 7）", the parts it has.
std::string AlarmWords(const PostReport &post)
{
    std::string words;
    const auto add = [&words](const char *label, const std::string &value) {
        if (value.empty())
            return;
        // The first part present opens the bracket and later ones follow a comma; with no part at
        // all the result stays empty, without a lone bracket.
        words += words.empty() ? u8"（" : u8"，";
        words += label + value;
    };
    add(u8"区域 ", post.area);
    add(u8"防区 ", post.zone);
    add(u8"事件 ", post.event);
    add("ID ", post.id);
    return words.empty() ? words : words + u8"）";
}

JournalEntry PostEvent(const PostReport &post)
{
    // Answered is not the same as delivered: HTTP 500 is an answer, so it is worded as a failure
    // yet still fills the status field. Without an answer that field is empty.
    const bool answered = post.failure.empty();
    const std::string outcome = answered ? "HTTP " + std::to_string(post.httpStatus) : post.failure;
    JournalEntry event;
    if (post.Delivered()) {
        event.priority = Priority::Info;
        event.text = u8"报警已转发：" + outcome + AlarmWords(post);
    } else {
        // Kept, it is a warning: a retry follows. Not kept, the service never gets it.
        event.priority = post.keptForRetry ? Priority::Warning : Priority::Error;
        event.text = u8"报警转发失败：" + outcome + AlarmWords(post);
    }
    event.fields = {{"MOVRA_ALARM_ID", post.id}, {"MOVRA_CONNECT", post.connect},
                    {"MOVRA_HTTP_STATUS", answered ? std::to_string(post.httpStatus) : std::string()}};
    return event;
}

} // namespace

StatusBoard::~StatusBoard()
{
    // The thread uses the mutexes and the facts, so it has to end before any member is destroyed.
    StopThread(m_watchMutex, m_watchStop, m_watchWake, m_watch);
}

StatusFacts StatusBoard::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_factsMutex);
    return m_facts;
}

void StatusBoard::Update(const std::function<void(StatusFacts &)> &change, const JournalEntry &event)
{
    {
        // The block ends before Tell because a listener may call Snapshot, which takes this same
        // non-recursive mutex. For the same reason `change` must not call back into the board.
        std::lock_guard<std::mutex> lock(m_factsMutex);
        change(m_facts);
    }
    Tell(event);
}

void StatusBoard::CountMessage()
{
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        ++m_facts.messagesReceived;
    }
    Tell(JournalEntry());
}

void StatusBoard::StartupDone()
{
    Update([](StatusFacts &facts) { facts.startupDone = true; });
}

void StatusBoard::Connecting(const std::string &host)
{
    SetJournalField("MOVRA_HOST", host);
    Update([&](StatusFacts &facts) {
        facts.link = StatusFacts::Link::Connecting;
        facts.linkSince = SteadyWallNow();
        facts.host = host;
    });
}

void StatusBoard::Connected()
{
    // Read beforehand because the event is built as an argument, before Update has taken the lock.
    const std::string host = Snapshot().host;
    Update(
        [](StatusFacts &facts) {
            facts.link = StatusFacts::Link::Connected;
            facts.linkSince = SteadyWallNow();
        },
        {Priority::Info, u8"已连接" + HostPhrase(host), {}});
}

void StatusBoard::NotConnected()
{
    const std::string host = Snapshot().host;
    Update(
        [](StatusFacts &facts) {
            facts.link = StatusFacts::Link::NotConnected;
            facts.linkSince = SteadyWallNow();
        },
        {Priority::Error, u8"未能连接" + HostPhrase(host) + u8"：请检查 config.json 中的 ip、port 和主机是否在运行", {}});
}

void StatusBoard::LinkLost(const std::string &reason)
{
    ChangeLink(&LinkSteadiness::Lost, StatusFacts::Link::LostReconnecting, reason);
}

void StatusBoard::LinkRestored()
{
    ChangeLink(&LinkSteadiness::Restored, StatusFacts::Link::Connected, std::string());
}

// The facts show the link as it is now, unsteady or not; the event says what the
// steadiness rule lets through.
void StatusBoard::ChangeLink(Say (LinkSteadiness::*notice)(LinkSteadiness::Clock::time_point),
                             StatusFacts::Link link, const std::string &reason)
{
    Say say = Say::Nothing;
    bool unsteady = false;
    std::string host;
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        // The rule and the facts change under one lock, so a snapshot never shows a link state
        // that disagrees with its unsteady flag.
        say = (m_steadiness.*notice)(LinkSteadiness::Clock::now());
        unsteady = m_steadiness.Unsteady();
        // A repeated notice of the same state keeps the time at which that state began.
        if (m_facts.link != link)
            m_facts.linkSince = SteadyWallNow();
        m_facts.link = link;
        m_facts.linkUnsteady = unsteady;
        // A restore leaves the old reason in place; the next drop overwrites it, even with an
        // empty one.
        if (link == StatusFacts::Link::LostReconnecting)
            m_facts.linkLostReason = reason;
        host = m_facts.host;
    }
    // Called only after the facts' lock is released: the steadiness thread takes m_watchMutex
    // first and the facts second, and the reverse order here could deadlock.
    WakeSteadinessWatch(unsteady);
    Tell(LinkEvent(say, host, reason));
}

void StatusBoard::WakeSteadinessWatch(bool start)
{
    std::lock_guard<std::mutex> lock(m_watchMutex);
    if (!m_watch.joinable()) {
        // As long as the link has never been unsteady there is no deadline to wait for, so no
        // thread is started; nor is one once the board is stopping.
        if (!start || m_watchStop)
            return;
        m_watch = std::thread(&StatusBoard::WatchSteadiness, this);
    }
    // The flag keeps the wake from being lost when the thread is not waiting at this moment: its
    // next wait finds the flag set and returns at once.
    m_watchWoken = true;
    m_watchWake.notify_all();
}

void StatusBoard::WatchSteadiness()
{
    std::unique_lock<std::mutex> lock(m_watchMutex);
    const auto woken = [this] { return m_watchWoken || m_watchStop; };
    while (!m_watchStop) {
        std::optional<LinkSteadiness::Clock::time_point> deadline;
        {
            std::lock_guard<std::mutex> factsLock(m_factsMutex);
            // Read anew on each turn, since every drop or restore of an unsteady link moves the
            // deadline. A drop at 0 s and a restore at 10 s put it at 40 s.
            deadline = m_steadiness.Deadline();
        }
        if (deadline)
            m_watchWake.wait_until(lock, *deadline, woken);
        else
            m_watchWake.wait(lock, woken);
        // Cleared before the facts are looked at, so a change that comes later sets it again and
        // causes another turn.
        m_watchWoken = false;
        if (m_watchStop)
            break;
        // Listeners are told with no lock of the watch held, and a link notice arriving meanwhile
        // need not wait for them.
        lock.unlock();
        Say say = Say::Nothing;
        std::string host;
        std::string reason;
        {
            std::lock_guard<std::mutex> factsLock(m_factsMutex);
            // Harmless after an early wake: Settle says Nothing until the full time has passed,
            // and the loop goes back to waiting.
            say = m_steadiness.Settle(LinkSteadiness::Clock::now());
            if (say != Say::Nothing)
                m_facts.linkUnsteady = false;
            host = m_facts.host;
            reason = m_facts.linkLostReason;
        }
        if (say != Say::Nothing)
            Tell(LinkEvent(say, host, reason));
        // The loop condition and the waits need the lock again.
        lock.lock();
    }
}

void StatusBoard::PostFinished(const PostReport &post)
{
    const bool delivered = post.Delivered();
    Update(
        [&](StatusFacts &facts) {
            if (delivered)
                ++m_deliveredFirst;
            else if (!post.keptForRetry)
                ++facts.alarmsFailed;
            // Computed from both sources instead of incremented: 5 first posts and 2 retries give
            // 7. RetriesChanged uses the same sum, so it does not matter which of the two runs
            // last.
            facts.alarmsForwarded = m_deliveredFirst + facts.retries.delivered;
            // An answer outside 2xx brings no failure text, so its status stands in for one, such
            // as "HTTP 500".
            const std::string failure = !post.failure.empty() ? post.failure
                                        : delivered            ? std::string()
                                                               : "HTTP " + std::to_string(post.httpStatus);
            facts.lastPost = StatusFacts::Post{true, delivered, post.httpStatus, failure, Now()};
            StatusFacts::Latency &latency = facts.postLatency;
            std::size_t bucket = 0;
            // Stops at the first bound not below the time: 0.03 s passes 0.01 and 0.025 and lands
            // in bucket 2, as does exactly 0.05 s. 7 s passes all nine bounds and takes the extra
            // last slot. Each post is counted in one bucket, so the counts are not cumulative.
            while (bucket < std::size(StatusFacts::kLatencyBounds) && post.seconds > StatusFacts::kLatencyBounds[bucket])
                ++bucket;
            ++latency.counts[bucket];
            latency.sum += post.seconds;
            ++latency.count;
        },
        PostEvent(post));
}

void StatusBoard::CertificateProblem(const std::string &problemUtf8)
{
    {
        std::lock_guard<std::mutex> lock(m_factsMutex);
        // Comparing and storing under one lock lets only one of two threads with the same problem
        // report it. An empty problem at the start equals the initial value and is silent as well.
        if (m_facts.certificateProblem == problemUtf8)
            return; // the same episode: said already
        m_facts.certificateProblem = problemUtf8;
    }
    if (problemUtf8.empty())
        Tell({Priority::Info, u8"证书问题已解决：报警又能送达服务", {}});
    else
        Tell({Priority::Error, u8"证书问题：" + problemUtf8, {}});
}

void StatusBoard::RetriesChanged(const StatusFacts::Retries &retries)
{
    // The outbox writes its own journal lines; here only the facts change.
    Update([&](StatusFacts &facts) {
        facts.retries = retries;
        // Set after the copy, so the caller's own `on` has no effect.
        facts.retries.on = true;
        facts.alarmsForwarded = m_deliveredFirst + retries.delivered;
    });
}

void StatusBoard::FormatChosen(bool xml)
{
    // Stays empty when JSON is chosen; the listeners then hear of the change without an event
    // line.
    JournalEntry event;
    if (xml)
        event = {Priority::Warning, u8"已选 XML格式：此后报警不会转发，转发只读 JSON 格式", {}};
    Update([xml](StatusFacts &facts) { facts.xmlFormat = xml; }, event);
}

void StatusBoard::WriteProblem(const std::string &kind, const std::string &problem)
{
    Update([&](StatusFacts &facts) {
        if (problem.empty())
            facts.writeProblems.erase(kind);
        else
            facts.writeProblems[kind] = problem;
    });
}

void StatusBoard::ConfigProblems(const std::vector<std::string> &problemsUtf8)
{
    Update([&](StatusFacts &facts) { facts.configProblems = problemsUtf8; });
    // The facts are complete before the first event goes out. Each event also announces a change,
    // so 3 problems make 4 calls of OnStatusChanged.
    for (const std::string &problem : problemsUtf8)
        Tell({Priority::Error, u8"配置问题：" + problem, {}});
}

void StatusBoard::AddListener(StatusListener *listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    m_listeners.push_back(listener);
}

void StatusBoard::RemoveListener(StatusListener *listener)
{
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    // Removes every entry of this listener, and does nothing if it was not on the list.
    m_listeners.erase(std::remove(m_listeners.begin(), m_listeners.end(), listener), m_listeners.end());
}

void StatusBoard::Tell(const JournalEntry &event)
{
    // Held through the calls, so a listener must not record on the board or change the list from
    // inside them: that would lock this mutex twice on one thread. A slow listener also holds up
    // other threads that report.
    std::lock_guard<std::mutex> lock(m_listenersMutex);
    for (StatusListener *listener : m_listeners) {
        // Comes before the event, when the facts already include the change, so a listener can
        // take its snapshot first.
        listener->OnStatusChanged();
        if (!event.text.empty())
            listener->OnStatusEvent(event);
    }
}

} // namespace movra
