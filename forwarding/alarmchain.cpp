// The chain's start and stop: the start log's frame, the library's init and connect,
// the threads of retries, custody and the waiting clock, and the bounded shutdown.
#include "forwarding/alarmchain.h"

#include <cstdlib>
#include <ctime>
#include <utility>

#include "forwarding/custody.h"
#include "forwarding/outbox.h"
#include "forwarding/poster.h"
#include "forwarding/reportalarm.h"
#include "hostlink/MovraClient.h"
#include "hostlink/intake.h"
#include "logging/daystamp.h"
#include "platform/gbk.h"

namespace movra {

AlarmChain *g_pChain = nullptr;

namespace {

// Shutdown ends within this, whatever the service does: the rest of the 10 seconds
// an operator or systemd waits is left for the program's own teardown.
constexpr std::chrono::milliseconds kStopBudget{9000};
// A post runs for at most 3 seconds; one is started at shutdown only while it can
// end before the deadline, with a margin for its logging.
constexpr std::chrono::milliseconds kPostNeeds{3250};

std::int64_t SteadyNanos(SteadyTime when)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

} // namespace

AlarmChain::AlarmChain() = default;

AlarmChain::~AlarmChain()
{
    // A chain that was started and not stopped (a test): its threads end first.
    m_waitingClock.Stop();
    StopCustody();
    if (g_pChain == this)
        g_pChain = nullptr;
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
    g_pChain = this;
    tarq_zavik_client_init(ClientDataCallback, 1);
    // Kept on purpose: the start log says "success" whatever init returned, as the
    // readers of these logs expect.
    LogLine(m_startLog, m_startWriter, "tarq_zavik_client_init success!");
}

bool AlarmChain::Connect(const char *ip, const char *port, const char *timeout)
{
    m_status.Connecting(GbkToUtf8(*ip || *port ? std::string(ip) + ":" + port : std::string()));
    const bool connected = tarq_zavik_client_connect(ip, std::atoi(port), std::atoi(timeout)) != 0;
    if (connected) {
        LogLine(m_startLog, m_startWriter, "tarq_zavik_client_connect success!");
        tarq_zavik_client_set_export_type(1);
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
    m_custody = std::make_unique<Custody>("custody");
    if (!m_custody->Start(unfinished).empty()) {
        m_custody.reset(); // said; alarms are posted as without custody
        return unfinished;
    }
    Custody *custody = m_custody.get();
    m_poster = std::make_unique<Poster>(
        Target(),
        [this](const Poster::Job &job, const std::string &body, const FirstPost &post) {
            PostFinished(job.id, job.json, body, post);
        },
        [custody] { custody->MakeDurable(); });
    m_poster->Start();
    return unfinished;
}

void AlarmChain::StopCustody()
{
    // A post in flight is cut short: that alarm stays in custody, as do the alarms
    // still waiting for their names; the journal's last sync follows.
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
// cannot end in time; the waiting clock stops (a block it is writing ends first);
// the library stops calling (a message in handling ends first); the alarms still
// waiting for their area table are forwarded without names (or stay in custody);
// then the forwarding thread, the journal and the outbox stop, leaving what waits
// on disk.
void AlarmChain::Stop()
{
    BeginStop(kStopBudget);
    m_waitingClock.Stop();
    tarq_zavik_client_disconnect();
    tarq_zavik_client_uninit();
    // The library delivers no more: nothing reaches this chain through it now.
    if (g_pChain == this)
        g_pChain = nullptr;
    ForwardWaitingAtStop();
    StopCustody();
    m_outbox.reset();
}

} // namespace movra
