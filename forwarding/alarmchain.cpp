// The chain's start and stop: the start log's frame, the library's init and connect,
// the threads of retries, custody and the waiting clock, and the bounded shutdown.
#include "forwarding/alarmchain.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "forwarding/alarmtext.h"
#include "forwarding/custody/custody.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/poster.h"
#include "forwarding/reportalarm.h"
#include "hostlink/hostlibrary.h"
#include "logging/daystamp.h"
#include "logging/journalline.h"
#include "platform/gbk.h"

namespace movra {

namespace {

// Shutdown ends within this, whatever the service does: the rest of the 10 seconds
// an operator or systemd waits is left for the program's own teardown (the library's
// last acknowledgement and close take up to 1.5 s of it when the host is slow).
constexpr std::chrono::milliseconds kStopBudget{8000};
// Past this the process ends whatever still hangs (a write that never returns):
// what an operator or systemd waits for a stop.
constexpr std::chrono::milliseconds kStopBound{9800};
// A post runs for at most 3 seconds; one is started at shutdown only while it can
// end before the deadline, with a margin for its logging.
constexpr std::chrono::milliseconds kPostNeeds{3250};

std::int64_t SteadyNanos(SteadyTime when)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

} // namespace

AlarmChain::AlarmChain(const Settings &settings)
    : m_strIp(settings.ip), m_strPort(settings.port), m_strTimeout(settings.timeout), m_strUrl(settings.url),
      m_strRetry(settings.retry), m_strCaFile(settings.caFile), m_strClientCert(settings.clientCert),
      m_strClientKey(settings.clientKey), m_strAuthorization(settings.authorization)
{
}

AlarmChain::~AlarmChain()
{
    // A chain that was started and not stopped (a test): its threads end first.
    m_waitingClock.Stop();
    StopCustody();
    hostlibrary::Forget(this);
    if (m_stopWatch.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_stopMutex);
            m_stopped = true;
        }
        m_stopWake.notify_all();
        m_stopWatch.join();
    }
}

void AlarmChain::OpenStartLog()
{
    const std::time_t tm = Now();
    const std::string datestrstr = FormatLocalTime(tm, "现在时间是%Y年%m月%d日 %X");
    // The start log's name carries the same day stamp.
    m_startLog.Open("start_", ".log", tm);
    LogLine(m_startLog, m_startWriter, datestrstr);
    LogLine(m_startLog, m_startWriter, "************* program start!");
}

void AlarmChain::ConfigRead(bool read)
{
    LogLine(m_startLog, m_startWriter, "open config.json!");
    if (!read)
        LogLine(m_startLog, m_startWriter, "Error opening file");
}

PostTarget AlarmChain::Target() const
{
    PostTarget target(m_strUrl);
    target.caFile = m_strCaFile;
    target.clientCert = m_strClientCert;
    target.clientKey = m_strClientKey;
    target.authorization = m_strAuthorization;
    return target;
}

void AlarmChain::StartForwarding()
{
    // The hosts hear a message arrived once the program is done with it, in every mode.
    m_receipts.Start();
    m_outbox = StartOutboxWhenOn(
        m_strRetry, Target(),
        [this](const OutboxStatus &outbox) {
            m_status.RetriesChanged(RetriesFacts(outbox));
        },
        [this](const std::string &certificateProblem) { m_status.CertificateProblem(certificateProblem); });
    if (m_outbox)
        m_unfinished = StartCustody();
    m_waitingClock.Start([this](SteadyTime now) { return CheckWaitingAlarms(now); });
}

void AlarmChain::InitLibrary()
{
    hostlibrary::Attach(this);
    // Kept on purpose: the start log says "success" whatever init returned, as the
    // readers of these logs expect.
    LogLine(m_startLog, m_startWriter, "tarq_zavik_client_init success!");
}

bool AlarmChain::Connect(const char *ip, const char *port, const char *timeout)
{
    m_status.Connecting(GbkToUtf8(*ip || *port ? std::string(ip) + ":" + port : std::string()));
    const bool connected = hostlibrary::Connect(ip, std::atoi(port), std::atoi(timeout));
    if (connected) {
        LogLine(m_startLog, m_startWriter, "tarq_zavik_client_connect success!");
        hostlibrary::SetExportType(1);
        m_status.Connected();
    } else {
        LogLine(m_startLog, m_startWriter, "tarq_zavik_client_connect failure!");
        m_status.NotConnected();
    }
    // Once connected (or trying): the names of what an earlier run left are asked for again.
    if (!m_unfinished.empty())
        ResumeAlarms(std::exchange(m_unfinished, {}));
    return connected;
}

void AlarmChain::CloseStartLog()
{
    const std::time_t tm1 = Now();
    LogLine(m_startLog, m_startWriter, FormatLocalTime(tm1, "现在时间是%Y年%m月%d日 %X"));
    LogLine(m_startLog, m_startWriter, "************* program end!");
    m_startLog.Close();
}

std::vector<CustodyAlarm> AlarmChain::StartCustody()
{
    std::vector<CustodyAlarm> unfinished;
    m_receipts.Start(); // with StartForwarding, or alone in a test
    m_custody = std::make_unique<Custody>("custody", &m_receipts);
    if (!m_custody->Start(unfinished).empty()) {
        m_custody.reset(); // said; alarms are posted as without custody
        return unfinished;
    }
    m_poster = std::make_unique<Poster>(
        [this](const PostJob &job, const std::atomic<bool> &abort) { return PostOne(job, &abort); });
    m_poster->Start();
    return unfinished;
}

void AlarmChain::StopCustody()
{
    // A post in flight is cut short: that alarm stays in custody, as do the alarms
    // still waiting for their names; the journal's last sync follows. The thread ends
    // before the pointer goes: its last post's end still reaches m_poster.
    if (m_poster)
        m_poster->Stop();
    m_poster.reset();
    m_custody.reset();
}

void AlarmChain::BeginStop(std::chrono::milliseconds budget)
{
    m_stopDeadline = SteadyNanos(std::chrono::steady_clock::now() + budget);
}

bool AlarmChain::Stopping() const
{
    return m_stopDeadline.load() != 0;
}

bool AlarmChain::TimeLeftToPost() const
{
    const std::int64_t deadline = m_stopDeadline.load();
    return deadline == 0 || SteadyNanos(std::chrono::steady_clock::now() + kPostNeeds) <= deadline;
}

bool AlarmChain::AlarmInHand() const
{
    if (m_waitingAlarms.AnyWaiting() || m_postsUnderway.load(std::memory_order_relaxed) > 0)
        return true;
    return m_poster && m_poster->Pending() > 0;
}

// Ends within kStopBudget whatever the service does. Order: no new post starts that
// cannot end in time; the waiting clock stops (a block it is writing ends first); the
// alarms still waiting for their area table are forwarded without names (or stay in
// custody) while the link is up, and custody's last sync follows, so the hosts hear
// of all that before the link closes, and of nothing else; the library stops calling
// (a message in handling ends first; numbered ones that come meanwhile are left to
// their hosts); what came meanwhile from hosts that do not number their messages is
// forwarded; then the forwarding thread, the journal and the outbox stop, leaving
// what waits on disk. Should a write hang, WatchStop ends the process at the bound.
void AlarmChain::Stop()
{
    BeginStop(kStopBudget);
    WatchStop(kStopBound);
    m_waitingClock.Stop();
    ForwardWaitingAtStop();
    if (m_custody)
        m_custody->Flush();
    hostlibrary::Release(); // the last acknowledgement; then the library delivers no more
    ForwardWaitingAtStop();
    StopCustody();
    m_outbox.reset();
    m_receipts.Stop(); // after every thread that settles messages
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopped = true;
    }
    m_stopWake.notify_all();
    m_stopWatch.join();
}

void AlarmChain::WatchStop(std::chrono::milliseconds bound)
{
    const bool inCustody = m_custody != nullptr;
    m_stopWatch = std::thread([this, bound, inCustody] {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        if (m_stopWake.wait_for(lock, bound, [this] { return m_stopped; }))
            return;
        std::string inHand;
        {
            std::lock_guard<std::mutex> hand(m_inHandMutex);
            inHand = m_inHand;
        }
        const std::string me = program_invocation_short_name;
        std::string words = me + ": stopping did not end within " + std::to_string((bound.count() + 999) / 1000) +
                            " s (a write or a call hangs); ending now";
        if (inCustody)
            words += "; the alarms in custody stay there for the next start";
        WriteJournal(JournalPriority::Error, words);
        if (!inHand.empty() && IsAlarmText(inHand.c_str()) && !inCustody)
            WriteJournal(JournalPriority::Error, me + ": stopping: not forwarded: " + inHand);
        std::_Exit(EXIT_FAILURE);
    });
}

} // namespace movra
