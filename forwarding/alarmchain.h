// The chain: everything between the alarm host client library and the HTTP service,
// with no window. The window (shell/movraclientdemodlg) and the service
// (shell/servicemain) both drive it: they make it with the settings of config.json,
// start it with one call (shell/startup.h) and stop it; the window also shows what it
// publishes (each message, the status).
//
// Its operations are spread over the folders of their subsystems: message intake in
// hostlink/intake.cpp, dispatch and the waiting alarms in forwarding/dispatch.cpp,
// name lookup and the forward record in forwarding/devicelookup.cpp, the HTTP post in
// forwarding/reportalarm.cpp, start and stop in forwarding/alarmchain.cpp.
//
// Threads and lifetime
// - The owner's thread (the window's, or the service's main thread) runs the start
//   steps (StartChain: OpenStartLog, ConfigRead, StartForwarding, InitLibrary, Connect,
//   CloseStartLog) and Stop.
// - The library's own thread calls OnClientData for every message (through the
//   library's adapter, hostlink/hostlibrary.h), and through it the chain:
//   DealJSONData, PostData, DealDeviceInfo, ReportAlarm. The chain runs under
//   m_dealMutex, one message at a time. Every alarm is posted by one step (PostOne);
//   an alarm not in custody is posted with the lock held (up to its 3-second limit):
//   while a post is waiting, the library's thread waits too and the messages behind
//   it queue in the library; none is dropped. An alarm in custody is posted by the
//   forwarding thread (m_poster), which takes the lock for its lines.
// - The waiting clock's thread takes the same lock for what falls due.
// - The settings are given when the chain is made and never change; the start steps
//   set the message view before the library is initialised; after that both are only
//   read, from any thread.
// - Stop: no new post starts that cannot end in time; the waiting clock stops; the
//   alarms still waiting are forwarded without names (or stay in custody) and
//   custody's last sync is made while the link is up; the library is disconnected
//   (sending the last acknowledgement) and released, so its thread has delivered its
//   last message and will call no more; what came meanwhile from a host that does not
//   number its messages is forwarded; the forwarding thread, the journal and the
//   outbox stop. Numbered messages that arrive once the stop began are left to their
//   host. A watch ends the process at the stop's bound should a write or call hang.
//   The owner may free what the message view touches only after Stop.
//
// When the host hears a message arrived (Receipts, when the library lets the program
// acknowledge): a message once its handling is over; an alarm without retries once
// it was posted (or its post failed), with retries once custody/journal holds it
// (after the sync that put it there), or, when the journal could not take it, once
// the service took it or the outbox holds it. So a stop or a crash leaves the host
// with exactly what the program had not finished.
//
// What is on disk at each step of an alarm, with retries on: before the host hears it
// arrived, custody/journal holds it; once the service answered 2xx, or its body waits
// in outbox/, the journal says it is done. An alarm neither taken nor kept (a full
// disk) is posted again while the program runs. Without retries nothing but the logs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "forwarding/custody/custodyjournal.h"
#include "forwarding/handlingwatch.h"
#include "forwarding/poster.h"
#include "forwarding/reportalarm.h"
#include "forwarding/http/posttarget.h"
#include "forwarding/settings.h"
#include "forwarding/waitingalarms.h"
#include "forwarding/waitingclock.h"
#include "logging/dayfile.h"
#include "logging/logline.h"
#include "status/statusboard.h"
#include "hostlink/hostlibrary.h"
#include "hostlink/receipts.h"

namespace movra {

class Custody;
class Outbox;

// Where the messages are shown: the window's event list. Called on the library's
// thread for every message, before the message is handled.
class MessageView {
public:
    virtual ~MessageView() = default;
    virtual void ShowMessage(const char *text) = 0;
};

class AlarmChain : public LibraryClient {
public:
    // Made with the settings of config.json (shell/readconfig.h), which stay as they are.
    explicit AlarmChain(const Settings &settings = Settings());
    ~AlarmChain() override;
    AlarmChain(const AlarmChain &) = delete;
    AlarmChain &operator=(const AlarmChain &) = delete;

    // Start-up, in this order (forwarding/alarmchain.cpp); StartChain runs them.
    // The start log of this start: its file named and its first lines headed by one
    // instant, then "************* program start!".
    void OpenStartLog();
    // "open config.json!", and "Error opening file" when it could not be read.
    void ConfigRead(bool read);
    // After the configuration is read: the outbox and custody (retries on) and the
    // waiting clock, before the library is initialised.
    void StartForwarding();
    // Registers the data callback and logs it; messages may come from now on.
    void InitLibrary();
    // Connects with the texts the connection fields give (each at most 63 bytes):
    // port and timeout through atoi, as typed. Logs the result, asks for JSON on
    // success, then asks again for the names of what an earlier run left in custody.
    bool Connect(const char *ip, const char *port, const char *timeout);
    // The time line and "************* program end!", and the start log closes.
    void CloseStartLog();
    // The whole of shutdown; ends within 10 seconds whatever the service does.
    void Stop();

    // The window's list, or nothing (the service keeps no list). Before InitLibrary.
    void SetMessageView(MessageView *view) { m_view = view; }

    // Message intake: the library's thread hands each message here through the
    // library's adapter (hostlink/hostlibrary.h, hostlink/intake.cpp).
    void OnClientData(const char *text, int value) override;

    // Whether an alarm is in the chain's hands now, waiting for its area table or
    // being posted: the owner's thread, or any thread between StartForwarding and
    // Stop. The window holds back repainting its list meanwhile, for a few
    // milliseconds at most: on a machine of two cores the repaint would otherwise
    // take the core the alarm's post needs.
    bool AlarmInHand() const;
    // Any thread: whether alarms are coming, one having arrived within the last
    // second. The window refreshes its list less often meanwhile.
    bool AlarmsComing() const { return m_waitingAlarms.JoinedWithin(std::chrono::seconds(1)); }

    // Any thread (it has its own locks): what the status line and the service reports
    // show.
    StatusBoard &Status() { return m_status; }
    // Any thread: whether the chain's handling in progress is stuck (the service's
    // watchdog reads it).
    const HandlingWatch &Handling() const { return m_handling; }
    // Where and how first posts and retries go: the URL, the TLS settings and the
    // Authorization header.
    PostTarget Target() const;

private:
    // Tests that set a chain up by hand or look inside it (tests/support/chainaccess.h).
    friend struct AlarmChainTestAccess;

    // The steps of the chain, in the order a message meets them. Tests reach them
    // through tests/support/chainaccess.h.
    //
    // Dispatch and waiting alarms (forwarding/dispatch.cpp), name lookup, the forward
    // record (forwarding/devicelookup.cpp), HTTP post (forwarding/reportalarm.cpp).
    void DealJSONData(const char *text);
    // The same for a message whose origin the library told (host and number).
    void DealJSONDataFrom(const char *text, const MessageOrigin &origin);
    // Runs `handle` as the chain's only handling (the message lock held), then any
    // message the library delivered meanwhile on this thread.
    void DealExclusively(const std::function<void()> &handle);
    // Keeps the alarm as the latest alarm (its text and codes), queues it among the
    // waiting alarms and asks the host for the area table that DealDeviceInfo applies
    // to them; it posts nothing itself unless the queue is full. The name is kept on
    // purpose: the start log's "enter PostData!" line and the readers of the code
    // know the step by it.
    int PostData(const char *text);
    void DealDeviceInfo(const char *text);
    // The enriched copy of one alarm text with these names: logged, recorded and posted
    // when its "message" is "alarm"; the lines of a failed parse otherwise. Without
    // `named` the alarm goes as the host sent it, its codes in place and both name
    // lines empty.
    // `receipt`: the message the alarm came in, when its host has not heard yet that
    // it arrived; settled once the alarm is posted (or kept in the outbox).
    void ForwardAlarm(const std::string &alarmText, const std::string &partname, const std::string &guardname,
                      bool named = true, const std::string &custodyId = std::string(),
                      const MessageOrigin &receipt = MessageOrigin());
    // Posts the enriched alarm's JSON, already in UTF-8.
    void ReportAlarm(const char *json);
    // The same for an alarm in custody (`custodyId`) or whose host has not heard yet
    // that it arrived (`receipt`, settled once it is posted or kept in the outbox).
    // The one way every alarm is posted: in custody the forwarding thread posts it
    // and its lines come in a data-log block of their own; otherwise it is posted
    // here, the handling waiting for it.
    void ReportAlarm(const char *json, const std::string &custodyId, const MessageOrigin &receipt = MessageOrigin());
    // After connecting: the alarms an earlier run left in custody, each in a data-log
    // block of its own, join the waiting alarms and their names are asked for again.
    void ResumeAlarms(const std::vector<CustodyAlarm> &alarms);
    // With retries on (before the library is initialised): opens the custody journal
    // and starts the forwarding thread; what an earlier run left in custody comes
    // back for ResumeAlarms. Nothing starts when the journal cannot be used (said on
    // standard error): alarms are then posted as without custody.
    std::vector<CustodyAlarm> StartCustody();
    // Shutdown, after the library is released: the forwarding thread, then the journal.
    void StopCustody();
    // Waiting alarms no reply came for (forwarding/dispatch.cpp): the requests due to
    // be made once more and the alarms that waited too long, forwarded without names,
    // each in a data-log block of its own. Returns when the next is due. Takes the
    // message lock: the waiting clock's thread, or a test.
    std::optional<SteadyTime> CheckWaitingAlarms(SteadyTime now);
    // Asks the host for one connection's area table and logs the request's lines.
    // Message lock held.
    void AskForAreaInfo(std::int32_t connect, SteadyTime now);
    // The link is back: one request per connection alarms wait for. Message lock held.
    void AskAgainForWaitingAlarms();

    // Stopping: from BeginStop on, a post is started only while it can end before the
    // deadline; alarms that cannot be posted in time are kept for the next start
    // (retries on) or said on standard error and in the data log as not forwarded.
    // Any thread.
    void BeginStop(std::chrono::milliseconds budget);
    bool Stopping() const;
    bool TimeLeftToPost() const;
    // After the library is released: each alarm still waiting for its area table,
    // oldest first, forwarded without names (or kept, or said as not forwarded).
    void ForwardWaitingAtStop();

    // What the hosts hear of the messages (any thread). Started with the forwarding,
    // before the library is initialised; custody acknowledges through it.
    Receipts m_receipts;

    // Members, in the order the rest of the program relies on. Each names who may
    // touch it: "settings" members are given when the chain is made and only read
    // after; "start-up" members belong to the start steps; "chain" members belong to
    // the thread handling a message, under m_dealMutex.
    std::string m_strIp;                  // settings: "ip" of config.json
    std::string m_strPort;                // settings
    std::string m_strTimeout;             // settings
    std::string m_strUrl;                 // settings: where alarms are posted
    std::int32_t m_nConnect = 0;          // chain: codes of the latest alarm
    std::int32_t m_nEventFlag = 0;        // chain
    std::int32_t m_nPartCode = 0;         // chain
    std::int32_t m_nGuardCode = 0;        // chain
    std::string m_strAlarmJson;           // chain: text of the latest alarm
    DayFile m_startLog;                   // start-up, then chain (closed once start-up ends)
    LogLineWriter m_startWriter;          // as m_startLog
    LogLineWriter m_dataWriter;           // chain
    DayFile m_dataLog;                    // chain

    // Any thread (it has its own locks): what the status line and the service reports
    // show. Declared before the outbox, whose sender reports here until it is stopped.
    StatusBoard m_status;

    // settings: "retry" of config.json; "on" keeps failed posts in outbox/ and alarms
    // in custody.
    std::string m_strRetry;
    // settings: the opt-in settings of posts over HTTPS, "cafile", "clientcert",
    // "clientkey" (PEM files) and "authorization" (the Authorization header's value,
    // never written anywhere); empty when not given.
    std::string m_strCaFile;
    std::string m_strClientCert;
    std::string m_strClientKey;
    std::string m_strAuthorization;
    // Any thread: whether the chain's handling in progress is stuck.
    HandlingWatch m_handling;

    // Made and started by start-up before the library is initialised when retries
    // are on, stopped by shutdown after the library is released: the callback
    // thread only uses it in between.
    std::unique_ptr<Outbox> m_outbox;
    // With retries on, the alarms in custody and the forwarding thread that posts
    // them: made by start-up before the library is initialised, stopped by shutdown
    // after it is released (the poster first, then the journal's last sync).
    std::unique_ptr<Custody> m_custody;
    std::unique_ptr<Poster> m_poster;
    // chain: the origin of the message in handling, and whether the alarm it brought
    // took it along (its host hears it arrived once the alarm is posted).
    MessageOrigin m_origin;
    bool m_receiptTaken = false;

    // An alarm that shutdown leaves no time to post: kept in the outbox with its id
    // when retries are on, otherwise said in the data log and on standard error.
    // An alarm whose host will send it again is left to it (not acknowledged).
    void NotPostedAtStop(const PostJob &job);
    // The posting step of every alarm (forwarding/reportalarm.cpp): here (`abort`
    // null, lines in the block in hand) or on the forwarding thread (a block of its
    // own). False when Stop cut the post short.
    bool PostOne(const PostJob &job, const std::atomic<bool> *abort);
    // Where an alarm neither taken nor kept still is, for the outbox's line.
    std::string StillHeldWords(const PostJob &job, std::chrono::milliseconds again) const;
    // A first post's data-log lines, the status and, with retries on, the outbox.
    // True when the alarm was taken by the service or kept for retry.
    // `json` is the alarm as posted (UTF-8), `body` the post's body, `stillHeld`
    // where the alarm still is when it could be neither (for the outbox's line).
    bool RecordFirstPost(const FirstPost &post, const std::string &json, const std::string &body,
                         const std::string &id, const std::string &stillHeld = std::string());
    // One message, whole, with the message lock held: a repeat is logged, anything
    // else handled; its host hears of it once it is settled.
    void HandleOne(const char *text, const MessageOrigin &origin);
    // Opens the data log for a block of lines headed by the time line of one instant,
    // which also names the file. Message lock held.
    void OpenBlock();
    // One message's block: logged, then handled as its kind asks. Message lock held.
    void HandleMessage(const char *text);
    // A message the host sent again after it reached the disk: logged, not handled twice.
    void LogDuplicate(const char *text, const MessageOrigin &origin);
    // The program is done with the message (see Receipts). Any thread.
    void Settle(const MessageOrigin &origin);
    // Runs `handle` under the message lock, then what the library delivered meanwhile
    // on this thread (forwarding/dispatch.cpp).
    template <typename Handle>
    void HandleExclusively(Handle handle);
    // Stop's bound: once it has passed, what is still in hand is said on standard
    // error and the process ends (a write that hangs holds up nothing else).
    void WatchStop(std::chrono::milliseconds bound);

    // start-up: where messages are shown (the window's list), or nothing.
    MessageView *m_view = nullptr;
    // start-up until Connect: what an earlier run left in custody.
    std::vector<CustodyAlarm> m_unfinished;
    // The message lock. Guards the "chain" members: the library may deliver on several
    // threads, and one message is handled at a time, whole. The outermost lock of the
    // program: under it the chain takes the day files', custody's, the outbox's, the
    // forwarding thread's, the waiting clock's, the receipts' and the status board's
    // locks, m_inHandMutex and the event list's, and calls the library (which calls
    // back without a lock of its own held). It is never taken with any of those held.
    std::mutex m_dealMutex;
    // chain: alarms waiting for the host's area table.
    WaitingAlarms m_waitingAlarms;
    // Started by start-up before the library, stopped by shutdown before the library
    // is released: wakes the chain when a waiting alarm needs attention.
    WaitingClock m_waitingClock;
    // Any thread: the steady-clock moment (nanoseconds) by which shutdown ends, 0
    // while the program runs.
    std::atomic<std::int64_t> m_stopDeadline{0};
    // Any thread: the posts the library's thread is making now (without custody).
    std::atomic<int> m_postsUnderway{0};
    // The text of the message in handling, for Stop's last word should it hang.
    std::mutex m_inHandMutex; // guards m_inHand; a leaf lock
    std::string m_inHand;
    // The watch over Stop: ended by Stop's end.
    std::mutex m_stopMutex; // guards m_stopped; the stop watch takes m_inHandMutex under it
    std::condition_variable m_stopWake;
    bool m_stopped = false;
    std::thread m_stopWatch;
};

} // namespace movra
