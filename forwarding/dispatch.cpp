// Every message the library delivers: the data log, the routing by the message's
// text, and the waiting alarms that an area-information reply will be applied to.
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <cjson/cJSON.h>

#include "forwarding/alarmtext.h"
#include "forwarding/cjsonmember.h"
#include "forwarding/custody/custody.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/hostjson.h"
#include "forwarding/waitingalarms.h"
#include "hostlink/hostlibrary.h"
#include "hostlink/linkstate.h"
#include "logging/daystamp.h"
#include "logging/journalline.h"
#include "platform/jsonptr.h"
#include "forwarding/alarmchain.h"

namespace movra {

namespace {

// A message delivered from inside the handling of another one on the same thread
// (a library that answers a request before returning from it) waits until that
// handling is over: the lock is already held, and the reply must find the codes of
// the alarm that asked for it.
struct DeferredMessage {
    std::string text;
    MessageOrigin origin;
};
struct HandlingOnThisThread {
    const AlarmChain *chain;
    std::vector<DeferredMessage> deferred; // in the order delivered; empty makes no allocation
};

thread_local HandlingOnThisThread *t_handling = nullptr;

class ThisThreadHandles {
public:
    explicit ThisThreadHandles(HandlingOnThisThread &handling) : m_outer(t_handling) { t_handling = &handling; }
    ~ThisThreadHandles() { t_handling = m_outer; }
    ThisThreadHandles(const ThisThreadHandles &) = delete;
    ThisThreadHandles &operator=(const ThisThreadHandles &) = delete;

private:
    HandlingOnThisThread *m_outer;
};

} // namespace

// Opens the data log for a block of lines headed by the time line of one instant,
// which also names the file.
void AlarmChain::OpenBlock()
{
    const std::time_t when = Now();
    m_dataLog.Open("data_", ".log", when);
    // Many blocks begin in the same second: its time line is made once.
    thread_local std::time_t lineWhen = 0;
    thread_local std::string timeLine;
    if (timeLine.empty() || when != lineWhen) {
        timeLine = TimeLine(when);
        lineWhen = when;
    }
    LogLine(m_dataLog, m_dataWriter, timeLine);
}

void AlarmChain::HandleMessage(const char *text)
{
    LogLine(m_startLog, m_startWriter, "enter DealJSONData!");

    OpenBlock();
    LogLine(m_dataLog, m_dataWriter, "********** enter CallBack DealJSONData! ");
    LogLine(m_dataLog, m_dataWriter, text);

    if (IsAlarmText(text))
        PostData(text);
    else if (HoldsDeviceInfoMarker(text))
        DealDeviceInfo(text);
    else if (ReadLinkStateNotice(text) == LinkStateNotice::Restored)
        AskAgainForWaitingAlarms();

    m_dataLog.Close();
}

// A message the host sent again after it reached the disk: logged, not handled twice.
void AlarmChain::LogDuplicate(const char *text, const MessageOrigin &origin)
{
    OpenBlock();
    LogLine(m_dataLog, m_dataWriter, "********** enter CallBack DealJSONData! ");
    LogLine(m_dataLog, m_dataWriter, text);
    LogLine(m_dataLog, m_dataWriter,
            "already received: message " + std::to_string(origin.seq) + " of host " + std::to_string(origin.host) +
                " is in custody or was handled, not handled again");
    m_dataLog.Close();
}

// Runs `handle` as the only handling of the chain, then the messages the library
// delivered on this thread meanwhile, each with its origin.
template <typename Handle>
void AlarmChain::HandleExclusively(Handle handle)
{
    // The library may deliver on several threads: one message at a time, whole.
    std::lock_guard<std::mutex> lock(m_dealMutex);
    HandlingOnThisThread handling{this, {}};
    const ThisThreadHandles scope(handling);
    m_handling.Began();
    handle();
    for (std::size_t next = 0; next < handling.deferred.size(); ++next) {
        const DeferredMessage message = std::move(handling.deferred[next]); // the vector may grow meanwhile
        m_handling.Progressed();
        HandleOne(message.text.c_str(), message.origin);
    }
    m_handling.Ended();
}

void AlarmChain::DealJSONData(const char *text)
{
    DealJSONDataFrom(text, MessageOrigin{});
}

void AlarmChain::DealJSONDataFrom(const char *text, const MessageOrigin &origin)
{
    if (!text)
        text = "";
    if (t_handling && t_handling->chain == this) {
        t_handling->deferred.push_back({text, origin});
        return;
    }
    HandleExclusively([&] { HandleOne(text, origin); });
}

void AlarmChain::HandleOne(const char *text, const MessageOrigin &origin)
{
    MessageOrigin from = origin;
    // Sent again by a host that did not hear it arrived: it reached the disk already.
    const bool again = m_custody && m_custody->AlreadySeen(from);
    m_receipts.Received(from);
    if (again) {
        LogDuplicate(text, from);
        Settle(from);
        return;
    }
    m_origin = from;
    m_receiptTaken = false;
    {
        std::lock_guard<std::mutex> lock(m_inHandMutex);
        m_inHand = text;
    }
    HandleMessage(text);
    {
        std::lock_guard<std::mutex> lock(m_inHandMutex);
        m_inHand.clear();
    }
    // An alarm waiting for its post carries its origin and settles it then.
    if (!m_receiptTaken)
        Settle(from);
    m_origin = MessageOrigin{};
}

void AlarmChain::Settle(const MessageOrigin &origin)
{
    if (!origin.known)
        return;
    m_receipts.Settled(origin);
    if (m_custody)
        m_custody->Handled(); // the host hears of it after the next sync
    else
        m_receipts.AcknowledgeSettled();
}

void AlarmChain::DealExclusively(const std::function<void()> &handle)
{
    HandleExclusively(handle);
}

void AlarmChain::ResumeAlarms(const std::vector<CustodyAlarm> &alarms)
{
    HandleExclusively([&] {
        // One block: each alarm as it was kept, then one request per connection they
        // wait for, as for alarms that arrive now.
        OpenBlock();
        const SteadyTime since = std::chrono::steady_clock::now();
        for (const CustodyAlarm &kept : alarms) {
            LogLine(m_dataLog, m_dataWriter, "resumed from custody: alarm " + kept.id);
            LogLine(m_dataLog, m_dataWriter, kept.text);
            const movra::JsonPtr alarm(ParseHostJson(kept.text.c_str()));
            WaitingAlarm waiting;
            waiting.text = kept.text;
            waiting.connect = MemberInt(alarm.get(), "connect");
            waiting.eventFlag = MemberInt(alarm.get(), "eventflag");
            waiting.partCode = MemberInt(alarm.get(), "partcode");
            waiting.guardCode = MemberInt(alarm.get(), "guardcode");
            waiting.since = since;
            waiting.custodyId = kept.id;
            waiting.resumed = true;
            m_waitingAlarms.Add(std::move(waiting)); // a resumed alarm pushes none out
        }
        for (const std::int32_t connect : m_waitingAlarms.Connects())
            AskForAreaInfo(connect, since);
        m_dataLog.Close();
    });
    m_waitingClock.Wake();
}

void AlarmChain::AskForAreaInfo(std::int32_t connect, SteadyTime now)
{
    m_waitingAlarms.Asked(connect, now);
    if (hostlibrary::AskForAreaInfo(connect)) {
        LogLine(m_dataLog, m_dataWriter, "tarq_zavik_client_get_machine_areainfo success!");
        LogLine(m_dataLog, m_dataWriter, "报警主机连接号为：");
        LogLine(m_dataLog, m_dataWriter, connect);
    } else {
        LogLine(m_dataLog, m_dataWriter, "tarq_zavik_client_get_machine_areainfo failure!");
    }
}

void AlarmChain::AskAgainForWaitingAlarms()
{
    // Requests made before the link dropped may have been lost with it: the host is
    // asked again for every connection that alarms wait for, oldest first.
    for (const std::int32_t connect : m_waitingAlarms.Connects())
        AskForAreaInfo(connect, std::chrono::steady_clock::now());
}

std::optional<SteadyTime> AlarmChain::CheckWaitingAlarms(SteadyTime now)
{
    std::optional<SteadyTime> next;
    HandleExclusively([&] {
        WaitingAlarmsDue due = m_waitingAlarms.TakeDue(now);
        for (const WaitingAlarm &alarm : due.giveUp) {
            OpenBlock();
            LogLine(m_dataLog, m_dataWriter, "no area table from the host in 30 s: forwarded without names");
            ForwardAlarm(alarm.text, std::string(), std::string(), false, alarm.custodyId, alarm.receipt);
            m_dataLog.Close();
        }
        for (const std::int32_t connect : due.askAgain) {
            OpenBlock();
            AskForAreaInfo(connect, now);
            m_dataLog.Close();
        }
        next = m_waitingAlarms.NextDue();
    });
    return next;
}

void AlarmChain::ForwardWaitingAtStop()
{
    if (m_custody)
        return; // on disk: after the next start their names are asked for again
    HandleExclusively([&] {
        for (const WaitingAlarm &alarm : m_waitingAlarms.TakeAll()) {
            OpenBlock();
            LogLine(m_dataLog, m_dataWriter, "stopping: forwarded without names");
            ForwardAlarm(alarm.text, std::string(), std::string(), false, std::string(), alarm.receipt);
            m_dataLog.Close();
        }
    });
}

int AlarmChain::PostData(const char *text)
{
    LogLine(m_startLog, m_startWriter, "enter PostData!");
    LogLine(m_dataLog, m_dataWriter, "enter PostData!");

    const movra::JsonPtr alarm(ParseHostJson(text));

    // Kept whole, parsed or not: the reply is applied to this text.
    m_strAlarmJson.clear();
    m_strAlarmJson = text;
    // Kept on purpose: readers of the data log look for this exact heading.
    LogLine(m_dataLog, m_dataWriter, "---------------szJSONAlarm111111:");
    LogLine(m_dataLog, m_dataWriter, m_strAlarmJson);

    // A code the alarm does not carry (or an alarm that does not parse) counts as 0,
    // as a null member would; the request and the lines go on as for any alarm.
    m_nConnect = MemberInt(alarm.get(), "connect");
    const SteadyTime since = std::chrono::steady_clock::now();
    AskForAreaInfo(m_nConnect, since);

    m_nEventFlag = MemberInt(alarm.get(), "eventflag");

    LogLine(m_dataLog, m_dataWriter, "分区号为：");
    m_nPartCode = MemberInt(alarm.get(), "partcode");
    LogLine(m_dataLog, m_dataWriter, m_nPartCode);

    LogLine(m_dataLog, m_dataWriter, "防区号为：");
    m_nGuardCode = MemberInt(alarm.get(), "guardcode");
    LogLine(m_dataLog, m_dataWriter, m_nGuardCode);

    // The alarm waits for a reply even when its request failed: a later reply, a
    // repeated request or the end of its wait forwards it.
    WaitingAlarm waiting;
    waiting.text = text;
    waiting.connect = m_nConnect;
    waiting.eventFlag = m_nEventFlag;
    waiting.partCode = m_nPartCode;
    waiting.guardCode = m_nGuardCode;
    waiting.since = since;
    // In custody it is on disk before the host hears it arrived. Its id comes from
    // its host and number when it has them, so a resend keeps it whatever happened.
    if (m_custody && m_outbox) {
        std::string id = Custody::IdFor(m_origin);
        if (id.empty())
            id = m_outbox->NewId();
        if (m_custody->Keep(id, m_origin, text))
            waiting.custodyId = id;
    }
    // Otherwise its host hears it arrived only once it was posted.
    if (waiting.custodyId.empty() && m_origin.known) {
        waiting.receipt = m_origin;
        m_receiptTaken = true;
    }
    std::optional<WaitingAlarm> oldest = m_waitingAlarms.Add(std::move(waiting));
    // Its repeat may fall due before anything the clock waits for now. Told, not
    // woken: a check now would find nothing due and only wait for this message's lock,
    // holding up the reply that follows.
    if (const std::optional<SteadyTime> due = m_waitingAlarms.NextDue())
        m_waitingClock.WakeBy(*due);
    if (oldest) {
        // Said in the data log and on standard error, then sent rather than lost.
        const std::string why = std::to_string(WaitingAlarms::kCapacity) +
                                " alarms wait for the host's area table: the oldest is forwarded without names";
        LogLine(m_dataLog, m_dataWriter, why);
        WriteJournal(JournalPriority::Warning, "MovraClientDemo: " + why);
        ForwardAlarm(oldest->text, std::string(), std::string(), false, oldest->custodyId, oldest->receipt);
    }
    return 0;
}

} // namespace movra
