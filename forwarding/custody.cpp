/*
 * Journals alarms on disk and, where the library can defer acknowledgements, sends them only after
 * a sync. Keep appends on the message thread; Handled and Done then raise a flag that wakes the
 * committer, whose Run loop syncs once for whatever has gathered and acknowledges the newest
 * handled message. m_mutex guards the flags, the last origin and the last reported problem, but is
 * not held during journal calls. Start has to succeed before there is a committer to wake.
 */
#include "forwarding/custody.h"

#include <cstdio>
#include <utility>

#include "hostlink/MovraClientCustody.h"

namespace movra {

void Custody::StderrJournal(JournalPriority priority, const std::string &line)
{
    WriteJournal(priority, "custody: " + line);
}

Custody::Custody(std::string directory, Journal journal)
    : m_journal(std::move(directory)), m_say(std::move(journal))
{
}

Custody::~Custody()
{
    Stop();
}

std::string Custody::Start(std::vector<CustodyAlarm> &unfinished)
{
    const std::string problem = m_journal.Open(unfinished);
    if (!problem.empty()) {
        Said(problem + "; alarms are not kept on disk before the host is told they arrived");
        return problem;
    }
    if (!unfinished.empty())
        m_say(JournalPriority::Info, std::to_string(unfinished.size()) + (unfinished.size() == 1 ? " alarm" : " alarms") +
              " in custody from an earlier run; asking the host for their names again");
    // A library that cannot defer them acknowledges each message once its callback
    // returns: each alarm is then synced before that.
    m_deferred = tarq_zavik_client_set_ack_mode && tarq_zavik_client_acknowledge &&
                 tarq_zavik_client_set_ack_mode(1) != 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
    }
    m_committer = std::thread([this] { Run(); });
    return std::string();
}

void Custody::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    // After a failed Start, or on the destructor's second call, there is no thread to join and
    // this is skipped.
    if (m_committer.joinable())
        m_committer.join();
    // Only after the join: the committer's last pass may still acknowledge, which needs the
    // deferred mode.
    if (m_deferred && tarq_zavik_client_set_ack_mode)
        tarq_zavik_client_set_ack_mode(0);
    m_deferred = false;
}

bool Custody::AlreadySeen(const MessageOrigin &origin) const
{
    return m_journal.AlreadySeen(origin);
}

bool Custody::Keep(const std::string &id, const MessageOrigin &origin, const std::string &text)
{
    std::string problem = m_journal.Append(id, origin, text);
    if (problem.empty() && !m_deferred)
        problem = m_journal.Sync();
    if (!problem.empty()) {
        Said(problem + "; the alarm is forwarded without being kept on disk");
        return false;
    }
    return true;
}

void Custody::Handled(const MessageOrigin &origin)
{
    m_journal.NoteSeen(origin);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An origin that is not known cannot be acknowledged, so the earlier one stays; the sync
        // is still asked for.
        if (origin.known)
            m_lastHandled = origin;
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
        // A repeat of the same text stays silent until Run clears m_problem after a successful
        // sync; a different text is reported at once.
        if (m_problem == problem)
            return;
        m_problem = problem;
    }
    m_say(JournalPriority::Error, problem);
}

void Custody::Run()
{
    MessageOrigin acknowledged;
    for (;;) {
        MessageOrigin upTo;
        bool stopping = false;
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || m_pending; });
            stopping = m_stopping;
            m_pending = false;
            // Copied before the sync, under the same lock that clears m_pending. If 5 is copied
            // and 6 and 7 are handled during the sync, only 5 is acknowledged now; the flag is set
            // again and the next pass acknowledges 7 alone.
            upTo = m_lastHandled;
        }
        // Every alarm of a message up to `upTo` was appended before its handling
        // ended: one sync puts them all on disk, then the host hears of them all.
        const std::string problem = m_journal.Sync();
        if (!problem.empty()) {
            Said(problem + "; the host is not told of alarms that are not on disk");
        } else {
            bool cleared = false;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                cleared = !m_problem.empty();
                m_problem.clear();
            }
            if (cleared)
                m_say(JournalPriority::Info, "the journal is written again");
            // Done also wakes this thread, with no new message to report; the comparison keeps the
            // same host and number from being acknowledged twice in a row.
            if (m_deferred && upTo.known && (upTo.host != acknowledged.host || upTo.seq != acknowledged.seq)) {
                tarq_zavik_client_acknowledge(upTo.host, upTo.seq);
                acknowledged = upTo;
            }
        }
        // Tested after the pass, so work flagged before Stop still gets its sync.
        if (stopping)
            return;
    }
}

} // namespace movra
