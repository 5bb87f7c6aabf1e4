#include "forwarding/outbox/outbox.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "logging/daystamp.h"

namespace movra {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kLongestDelay = std::chrono::seconds(60);
constexpr std::time_t kHour = 3600;

std::string Waiting(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " alarm waiting" : " alarms waiting");
}

} // namespace

std::chrono::milliseconds RetryDelay(int failures, double jitter, std::chrono::milliseconds base)
{
    std::chrono::milliseconds delay = base;
    for (int i = 1; i < failures && delay < kLongestDelay; ++i)
        delay *= 2;
    delay = std::min(delay, kLongestDelay);
    jitter = std::clamp(jitter, 0.0, 1.0);
    return std::chrono::milliseconds(static_cast<long long>(delay.count() * (0.8 + 0.2 * jitter)));
}

void Outbox::StderrJournal(JournalPriority priority, const std::string &line)
{
    WriteJournal(priority, "outbox: " + line);
}

Outbox::Outbox(const std::string &directory, PostTarget target, Journal journal, StatusChanged statusChanged,
               CertificateChecked certificateChecked)
    : m_store(directory), m_target(std::move(target)), m_journal(std::move(journal)),
      m_statusChanged(std::move(statusChanged)), m_certificateChecked(std::move(certificateChecked))
{
    if (!m_transfers.LoadProblem().empty())
        Report(JournalPriority::Error, m_transfers.LoadProblem());
}

Outbox::~Outbox()
{
    Stop();
}

void Outbox::Report(JournalPriority priority, const std::string &line)
{
    if (m_journal)
        m_journal(priority, line);
    StatusMayHaveChanged();
}

void Outbox::StatusMayHaveChanged()
{
    if (m_statusChanged)
        m_statusChanged(Status());
}

void Outbox::Start()
{
    if (m_sender.joinable())
        return;
    if (const std::string problem = m_store.Prepare(); !problem.empty()) {
        Report(JournalPriority::Error, problem + "; failed posts cannot be kept for retry");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status.problem = problem;
    }
    std::string syncError;
    std::set<std::string> interrupted;
    for (const OutboxStore::Interrupted &entry : m_store.RecoverInterrupted(syncError)) {
        const std::string path = m_store.Directory() + "/" + entry.name;
        if (entry.why.empty())
            Report(JournalPriority::Info, "alarm " + entry.id + " recovered from " + path +
                   ": its write was cut off before the rename, and length and checksum match");
        else
            Report(JournalPriority::Warning, "left alone: " + path + " (" + entry.why + ")");
        interrupted.insert(entry.name);
    }
    if (!syncError.empty())
        Report(JournalPriority::Error, syncError);
    for (const std::string &stray : m_store.Strays())
        if (interrupted.count(stray) == 0)
            Report(JournalPriority::Warning, "left alone: " + m_store.Directory() + "/" + stray + " (not an alarm id; an unfinished write)");
    std::string error;
    const std::size_t leftovers = m_store.Waiting(error).size();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_status.waiting = leftovers;
        m_stopping = false;
    }
    if (leftovers > 0)
        Report(JournalPriority::Info, Waiting(leftovers) + " from an earlier run; sending them now");
    else
        StatusMayHaveChanged();
    m_abort = false;
    if (m_transfers.Ready())
        m_sender = std::thread([this] { Run(); });
    else
        Report(JournalPriority::Error, "cannot set up transfers; alarms wait in " + m_store.Directory() + " for the next start");
}

void Outbox::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_abort = true;
    m_wake.notify_all();
    m_transfers.Wake();
    if (m_sender.joinable())
        m_sender.join();
}

bool Outbox::AfterFirstTry(const std::string &body, const std::string &failure, std::string id,
                           const std::string &stillHeld)
{
    if (failure.empty()) {
        // The service is back: a sender in back-off tries again now. With nothing
        // waiting there is no one to wake, and the post's thread goes on at once.
        bool anyWaiting = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            anyWaiting = m_status.waiting > 0;
            if (anyWaiting)
                m_serviceUp = true;
        }
        if (anyWaiting)
            m_wake.notify_all();
        return true;
    }
    if (!OutboxStore::IsId(id))
        id = m_store.NewId();
    // Named before its file appears, so that a listing meanwhile leaves it to m_justKept
    // and it is counted once.
    const std::string keeping = id;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keeping.insert(keeping);
    }
    const std::string problem = m_store.Keep(body, id);
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keeping.erase(keeping);
        if (!id.empty()) {
            m_kept = true;
            m_justKept.push_back(id);
            waiting = ++m_status.waiting;
            if (m_status.oldestKept == 0)
                m_status.oldestKept = SteadyWallNow();
        }
        m_status.problem = problem;
    }
    if (id.empty()) {
        Report(JournalPriority::Error, "cannot keep a failed post (" + failure + ") for retry: " + problem + "; " +
                                           (stillHeld.empty() ? "the alarm is only in the forward record" : stillHeld));
        return false;
    }
    m_wake.notify_all();
    Report(JournalPriority::Warning, "alarm " + id + " kept for retry (" + failure + "); " + Waiting(waiting) +
           (problem.empty() ? std::string() : "; " + problem));
    return true;
}

StatusFacts::Retries RetriesFacts(const OutboxStatus &status)
{
    return {true, status.waiting, status.delivered, status.oldestKept, status.lastRetry, status.problem};
}

bool Outbox::NoteOldest()
{
    const std::time_t oldest = m_queue.empty() ? 0 : m_store.KeptAt(*m_queue.begin());
    std::lock_guard<std::mutex> lock(m_mutex);
    // A just-kept alarm not yet in the queue still counts until the next listing.
    if (oldest == 0 && !m_justKept.empty())
        return false;
    const bool changed = m_status.oldestKept != oldest;
    m_status.oldestKept = oldest;
    return changed;
}

OutboxStatus Outbox::Status() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}

bool Outbox::WaitUntil(Clock::time_point until)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_until(lock, until, [this] { return m_stopping || m_serviceUp; });
    m_serviceUp = false;
    m_kept = false;
    return m_stopping;
}

std::string Outbox::Relist()
{
    {
        // Alarms kept until now have their files, which the listing finds; those kept
        // from now on, and those still being written, come through m_justKept.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_justKept.clear();
    }
    std::string listError;
    std::vector<OutboxStore::Skipped> skipped;
    const std::vector<std::string> ids = m_store.Waiting(listError, &skipped);
    std::set<std::string> stillSkipped; // each said once while it stays; never sent nor removed
    for (const OutboxStore::Skipped &entry : skipped) {
        if (m_skipReported.count(entry.id) == 0)
            Report(JournalPriority::Warning, "left alone: " + m_store.Directory() + "/" + entry.id + " (" + entry.why + ")");
        stillSkipped.insert(entry.id);
    }
    m_skipReported.swap(stillSkipped);
    std::set<std::string> queue(ids.begin(), ids.end());
    bool countChanged = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const std::string &id : m_keeping)
            queue.erase(id); // counted and added when AfterFirstTry is done with it
        queue.insert(m_justKept.begin(), m_justKept.end());
        m_justKept.clear();
        countChanged = m_status.waiting != queue.size();
        m_status.waiting = queue.size();
    }
    m_queue.swap(queue);
    m_hourCheckedThrough.clear();
    countChanged = NoteOldest() || countChanged;
    if (countChanged)
        StatusMayHaveChanged();
    return listError;
}

void Outbox::TakeKept()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_queue.insert(m_justKept.begin(), m_justKept.end()); // counted by AfterFirstTry already
    m_justKept.clear();
}

void Outbox::Run()
{
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    Clock::time_point nextTry = Clock::now(); // what an earlier run left goes at once

    // The directory is listed at start, when the list is used up, after a failed try
    // and when the sender wakes from idle; in between, alarms kept are added to the
    // list as they come and files put in by hand wait for the next listing.
    bool relist = true;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping)
                return;
        }
        const std::string listError = relist ? Relist() : std::string();
        relist = false;
        TakeKept();
        ReportHourOld();

        if (m_queue.empty() && listError.empty()) {
            // Idle until a first try fails; its retry comes after the first back-off.
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || m_kept; });
            if (m_stopping)
                return;
            m_kept = false;
            m_serviceUp = false;
            m_failures = 1;
            nextTry = Clock::now() + RetryDelay(m_failures, jitter(random));
            relist = true;
            continue;
        }
        if (WaitUntil(nextTry))
            return;
        TakeKept(); // one kept during the wait may be older than the list's first

        bool delivered = false;
        if (!listError.empty()) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_status.lastRetry = listError;
            }
            StatusMayHaveChanged();
        } else {
            const std::string oldest = *m_queue.begin(); // a copy: delivering takes it off the list
            delivered = Deliver(oldest);
        }
        if (m_abort.load())
            return;
        m_failures = delivered ? 0 : m_failures + 1;
        nextTry = Clock::now() + (delivered ? std::chrono::milliseconds(0) : RetryDelay(m_failures, jitter(random)));
        relist = !delivered || m_queue.empty();
    }
}

bool Outbox::Deliver(const std::string &id)
{
    std::string body;
    std::string error;
    PostOutcome outcome;
    if (m_store.Read(id, body, error)) {
        const std::string stamp = TlsFilesStamp(m_target);
        const bool filesChanged = stamp != m_tlsStamp;
        m_tlsStamp = stamp;
        outcome = m_transfers.Post(m_target, body, id, m_abort, filesChanged);
    } else {
        outcome.error = error;
    }
    if (outcome.abandoned)
        return false;
    if (m_certificateChecked && (outcome.answered || !outcome.certificateProblem.empty()))
        m_certificateChecked(outcome.certificateProblem);

    std::string previous;
    std::size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        previous = m_status.lastRetry;
        m_status.lastRetry = outcome.Words();
        waiting = m_status.waiting;
    }
    if (!outcome.Delivered()) {
        // One line per change of result, not one per try of a long outage.
        if (outcome.Words() != previous)
            Report(JournalPriority::Warning, "retry of alarm " + id + " failed (" + outcome.Words() + "); " + Waiting(waiting));
        else
            StatusMayHaveChanged(); // the same result again: no journal line
        return false;
    }

    const std::time_t keptAt = m_store.KeptAt(id);
    if (!m_store.Remove(id, error)) {
        // Never delivered twice by this run: it stays on disk, and the sender stops
        // until the next start rather than repeating it.
        Report(JournalPriority::Error, "alarm " + id + " delivered (" + outcome.Words() + ") but " + error +
               "; stopping retries until the next start");
        m_queue.erase(id);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        return true;
    }
    if (!error.empty())
        Report(JournalPriority::Error, error);
    m_hourReported.erase(id);
    m_queue.erase(id);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        waiting = m_status.waiting = m_status.waiting > 0 ? m_status.waiting - 1 : 0;
        ++m_status.delivered;
    }
    NoteOldest();
    const long long waited = keptAt > 0 ? static_cast<long long>(SteadyWallNow() - keptAt) : 0;
    Report(JournalPriority::Info, "alarm " + id + " delivered (" + outcome.Words() + ") " + std::to_string(waited) +
           " s after its first try failed; " + Waiting(waiting));
    return true;
}

void Outbox::ReportHourOld()
{
    const std::time_t now = SteadyWallNow();
    std::string lastRetry;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lastRetry = m_status.lastRetry;
    }
    // Oldest first: the list up to m_hourCheckedThrough was an hour old already, and
    // the first one younger than an hour ends the look. Those that passed the hour
    // since the last look are said in one line: a backlog of old files (an outbox
    // copied back, a long outage before a start) gives one line, not one each.
    std::vector<std::string> passed;
    auto it = m_hourCheckedThrough.empty() ? m_queue.begin() : m_queue.upper_bound(m_hourCheckedThrough);
    for (; it != m_queue.end(); ++it) {
        const std::time_t keptAt = m_store.KeptAt(*it);
        if (keptAt == 0 || now - keptAt < kHour)
            break;
        m_hourCheckedThrough = *it;
        if (m_hourReported.insert(*it).second)
            passed.push_back(*it);
    }
    const std::string retried = "(last retry: " + (lastRetry.empty() ? std::string("none yet") : lastRetry) + "); ";
    if (passed.size() == 1)
        Report(JournalPriority::Warning,
               "alarm " + passed.front() + " still waiting after an hour " + retried + Waiting(m_queue.size()));
    else if (passed.size() > 1)
        Report(JournalPriority::Warning, std::to_string(passed.size()) + " alarms still waiting after an hour, the oldest " +
                                             passed.front() + " " + retried + Waiting(m_queue.size()));
}

std::unique_ptr<Outbox> StartOutboxWhenOn(const std::string &retry, const PostTarget &target,
                                          Outbox::StatusChanged statusChanged,
                                          Outbox::CertificateChecked certificateChecked)
{
    if (retry != "on")
        return nullptr;
    auto outbox = std::make_unique<Outbox>("outbox", target, Outbox::StderrJournal, std::move(statusChanged),
                                           std::move(certificateChecked));
    outbox->Start();
    return outbox;
}

} // namespace movra
