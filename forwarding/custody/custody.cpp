/*
 * Journals alarms on disk and lets a Receipts object, when there is one, acknowledge messages
 * after a sync. AlreadySeen settles a message's series and looks for a repeat, Keep appends the
 * alarm, and Handled or Done wakes the committer thread. Each committer pass, like each Flush,
 * goes through SyncAndAcknowledge: collect the points that may be acknowledged, note them as seen,
 * sync, then acknowledge exactly those points. m_mutex guards the flags and the last reported
 * problem and is released before the journal or the message callback is called.
 */
#include "forwarding/custody/custody.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "hostlink/receipts.h"
#include "platform/stopthread.h"

namespace movra {

void Custody::StderrJournal(JournalPriority priority, const std::string &line)
{
    WriteJournal(priority, "custody: " + line);
}

Custody::Custody(std::string directory, Receipts *receipts, Journal journal)
    : m_journal(std::move(directory)), m_receipts(receipts), m_say(std::move(journal))
{
}

Custody::~Custody()
{
    Stop();
}

// Without a Receipts object this is false, and Keep then syncs each alarm itself before returning.
bool Custody::DefersAcknowledgements() const
{
    return m_receipts && m_receipts->Defers();
}

namespace {

std::string Count(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

} // namespace

std::string Custody::Start(std::vector<CustodyAlarm> &unfinished)
{
    JournalDamage damage;
    const std::string problem = m_journal.Open(unfinished, &damage);
    // Reported ahead of the check on the result, so damage that was found is told even when
    // opening fails.
    if (damage.places > 0)
        m_say(JournalPriority::Error,
              m_journal.Directory() + "/journal was damaged: " + Count(damage.places, "place", "places") + " of " +
                  Count(damage.bytes, "byte", "bytes") + " skipped, " +
                  Count(damage.recordsAfter, "whole record", "whole records") + " read after the first; " +
                  (damage.keptAs.empty() ? "the damaged file could not be kept: " + damage.keepProblem
                                         : "the damaged file is kept as " + damage.keptAs));
    if (!problem.empty()) {
        Said(problem + "; alarms are not kept on disk before the host is told they arrived");
        return problem;
    }
    if (!unfinished.empty())
        m_say(JournalPriority::Info, Count(unfinished.size(), "alarm", "alarms") +
                                         " in custody from an earlier run; asking the host for their names again");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    m_committer = std::thread([this] { Run(); });
    return std::string();
}

// Runs one pass on the caller's own thread, so the sync has been tried by the time it returns.
// Does nothing unless Start succeeded and Stop has not yet joined the committer.
void Custody::Flush()
{
    if (m_committer.joinable())
        SyncAndAcknowledge();
}

void Custody::Stop()
{
    StopThread(m_mutex, m_stopping, m_wake, m_committer);
}

// Changes the origin: NameSeries has to run first, because the lookup below depends on the series
// it settles. A nonzero restartedAbove means the host began counting again; with a newest seen
// number of 900 and a helloNext of 5, the warning names both.
bool Custody::AlreadySeen(MessageOrigin &origin)
{
    std::uint64_t restartedAbove = 0;
    m_journal.NameSeries(origin, &restartedAbove);
    if (restartedAbove != 0) {
        // Sixteen hex digits and the closing zero take 17 of the 32 bytes.
        char host[32];
        std::snprintf(host, sizeof host, "%016" PRIx64, origin.host);
        m_say(JournalPriority::Warning, "host " + std::string(host) + " numbers its messages afresh (its next number " +
                                            std::to_string(origin.helloNext) + " is not above " +
                                            std::to_string(restartedAbove) +
                                            ", the newest seen of it): what it sends is new");
    }
    return m_journal.AlreadySeen(origin);
}

bool Custody::Keep(const std::string &id, const MessageOrigin &origin, const std::string &text)
{
    std::string problem = m_journal.Append(id, origin, text);
    if (problem.empty() && !DefersAcknowledgements())
        problem = m_journal.Sync();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Holds the outcome of the latest Keep only, so the next alarm that is written lifts it
        // and lets a later pass declare the problem over.
        m_keepFailing = !problem.empty();
    }
    if (!problem.empty()) {
        // Called with the lock released, since Said takes m_mutex itself and a std::mutex cannot
        // be locked twice by one thread.
        Said(problem + (DefersAcknowledgements()
                            ? "; the alarm is posted without being kept on disk, and its host hears it arrived "
                              "only once the service took it"
                            : "; the alarm is posted without being kept on disk"));
        return false;
    }
    return true;
}

void Custody::Handled()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = true;
    }
    m_wake.notify_one();
}

void Custody::Done(const std::string &id)
{
    m_journal.Done(id);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pending = true;
    }
    m_wake.notify_one();
}

void Custody::MakeDurable()
{
    if (!m_journal.NeedsSync())
        return;
    if (const std::string problem = m_journal.Sync(); !problem.empty())
        Said(problem + "; the host is not told of alarms that are not on disk");
}

void Custody::Said(const std::string &problem)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_problem == problem)
            return;
        m_problem = problem;
    }
    m_say(JournalPriority::Error, problem);
}

// False when the sync failed; nothing is acknowledged then, and a later pass collects its points
// anew.
bool Custody::SyncAndAcknowledge()
{
    // Every message settled by now had its records appended before: one sync puts
    // them all on disk, then their hosts hear of them all.
    const std::vector<Receipts::AckPoint> points = m_receipts ? m_receipts->Points() : std::vector<Receipts::AckPoint>{};
    // The points are a snapshot from before the sync. A message settled while the sync runs is not
    // among them and waits for another pass, so no acknowledgement goes beyond what this sync
    // covered.
    for (const Receipts::AckPoint &point : points) {
        MessageOrigin upTo(true, point.host, point.seq);
        upTo.series = point.series;
        m_journal.NoteSeen(upTo);
    }
    const std::string problem = m_journal.Sync();
    if (!problem.empty()) {
        Said(problem + "; the host is not told of alarms that are not on disk");
        return false;
    }
    bool cleared = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A sync of what could be written says nothing of an alarm that could not.
        if (!m_keepFailing) {
            cleared = !m_problem.empty();
            m_problem.clear();
        }
    }
    // True only on the pass that ended a reported problem, so the recovery is announced once.
    if (cleared)
        m_say(JournalPriority::Info, "the journal is written again");
    if (m_receipts)
        m_receipts->Acknowledge(points);
    return true;
}

void Custody::Run()
{
    for (;;) {
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || m_pending; });
            stopping = m_stopping;
            // Cleared before the pass, not after it: a Handled or Done arriving during the sync
            // sets it again and brings another round instead of being lost.
            m_pending = false;
        }
        SyncAndAcknowledge();
        // The stop flag was read before the pass, so the thread leaves only after one more sync.
        if (stopping)
            return;
    }
}

} // namespace movra
