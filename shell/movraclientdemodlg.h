// The main dialog: owner of all run-time state. Its operations are spread over
// the folders of their subsystems: start-up, shutdown and configuration here,
// message intake in hostlink/, dispatch, name lookup and HTTP forwarding in
// forwarding/, the window's handlers, the content viewer and arming in ui/.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QIcon>

#include "forwarding/custodyjournal.h"
#include "forwarding/handlingwatch.h"
#include "forwarding/waitingalarms.h"
#include "forwarding/waitingclock.h"
#include "logging/dayfile.h"
#include "logging/logline.h"
#include "platform/dialog.h"
#include "platform/wnd.h"
#include "resources/resourceids.h"
#include "shell/statusboard.h"

namespace movra {

class Custody;
class Outbox;
class Poster;
class StatusLineView;
struct FirstPost;

// The content buffer that hands a listed message to the content viewer.
constexpr std::size_t kShowTextBufferSize = 4194304;

// Threads and lifetime
// - The window's thread builds the dialog, runs OnInitDialog, every handler of the
//   window and OnDestroy.
// - The library's own thread calls OnClientData for every message, and through it the
//   whole chain: DealJSONData, PostData, DealDeviceInfo, ReportAlarm. The chain runs
//   under m_dealMutex, one message at a time, and holds it through the HTTP post (up to
//   its 3-second limit): while a post is waiting, the library's thread waits too and
//   the messages behind it queue in the library; none is dropped.
// - Start-up sets the configuration members and the control pointers before the
//   library is initialised; after that they are only read, from any thread.
// - Shutdown order (OnDestroy): disconnect and release the library first, so its
//   thread has delivered its last message and will call no more, then clear
//   g_pMainDlg and free the content buffer; the controls are freed after OnDestroy
//   returns. Releasing the library later would let a message arrive at freed controls.
class CMovraClientDemoDlg : public CDialog {
public:
    enum { IDD = IDD_MOVRACLIENTDEMO_DIALOG };

    explicit CMovraClientDemoDlg(CWnd *pParent = nullptr);
    ~CMovraClientDemoDlg() override;

    // Start-up, shutdown and the dialog's own window behaviour (shell/movraclientdemodlg.cpp).
    void DoDataExchange(CDataExchange *pDX) override;
    bool OnInitDialog() override;
    void OnSysCommand(unsigned nID, std::intptr_t lParam) override;
    void OnPaint() override;
    const QIcon &OnQueryDragIcon() const;
    void OnDestroy() override;
    void OnTimer(unsigned nIDEvent) override;
    bool OnCommand(int id, int notification) override;

    // Configuration (shell/readconfig.cpp).
    void ReadConfig();

    // Message intake, called on the library's thread for every message (hostlink/intake.cpp).
    void OnClientData(const char *text, int value);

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
    // to them; it posts nothing itself unless the queue is full.
    int PostData(const char *text);
    void DealDeviceInfo(const char *text);
    // The enriched copy of one alarm text with these names: logged, recorded and posted
    // when its "message" is "alarm"; the lines of a failed parse otherwise. Without
    // `named` the alarm goes as the host sent it, its codes in place and both name
    // lines empty.
    void ForwardAlarm(const std::string &alarmText, const std::string &partname, const std::string &guardname,
                      bool named = true, const std::string &custodyId = std::string());
    // Posts the enriched alarm's JSON, already in UTF-8.
    void ReportAlarm(const char *json);
    // The same for an alarm in custody: queued for the forwarding thread, whose
    // lines come in a data-log block of their own (PostFinished).
    void ReportAlarm(const char *json, const std::string &custodyId);
    // The forwarding thread's post of an alarm in custody is over: its data-log
    // block, the status, the outbox; the alarm leaves custody once it was taken or
    // kept. Takes the message lock.
    void PostFinished(const std::string &id, const std::string &body, const FirstPost &post);
    // At start, after connecting: the alarms an earlier run left in custody, each in
    // a data-log block of its own, join the waiting alarms and their names are asked
    // for again.
    void ResumeAlarms(const std::vector<CustodyAlarm> &alarms);
    // With retries on (start-up, before the library is initialised): opens the
    // custody journal and starts the forwarding thread; what an earlier run left in
    // custody comes back for ResumeAlarms. Nothing starts when the journal cannot be
    // used (said on standard error): alarms are then posted as without custody.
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

    // Stopping (shell/movraclientdemodlg.cpp): from BeginStop on, a post is started
    // only while it can end before the deadline; alarms that cannot be posted in time
    // are kept for the next start (retries on) or said on standard error and in the
    // data log as not forwarded. Any thread.
    void BeginStop(std::chrono::milliseconds budget);
    bool Stopping() const;
    bool TimeLeftToPost() const;
    // After the library is released: each alarm still waiting for its area table,
    // oldest first, forwarded without names (or kept, or said as not forwarded).
    void ForwardWaitingAtStop();

    // The operator's handlers (ui/mainwindowhandlers.cpp, ui/armingmenu.cpp).
    void OnCbnSelchangeExportType();
    void OnLbnDblclkEventList();
    // The event list's context menu offers the arming commands.
    bool OnContextMenu(CWnd *pWnd, const QPoint &point) override;

    // Arming commands (ui/arming.cpp).
    void OnArmArea();
    void OnArmPerimeter();
    void OnArmForced();
    void OnArmForcedPerimeter();
    void OnArmZone();
    void ArmCommand(int type);
    static int ParseConnect(const char *text);

    // Members, in the order the rest of the program relies on. Each names who may
    // touch it: "start-up" members are set by OnInitDialog before the library starts
    // and only read after; "window" members belong to the window's thread; "chain"
    // members belong to the library's thread under m_dealMutex.
    char *m_pszShowText = nullptr;        // window: the content viewer's buffer
    CEdit *m_pEditIp = nullptr;           // start-up
    CEdit *m_pEditPort = nullptr;         // start-up
    CEdit *m_pEditTimeout = nullptr;      // start-up
    CListBox *m_pListEvents = nullptr;    // start-up; the list itself is safe from any thread
    std::string m_strIp;                  // start-up
    std::string m_strPort;                // start-up
    std::string m_strTimeout;             // start-up
    std::string m_strUrl;                 // start-up
    std::int32_t m_nConnect = 0;          // chain
    std::int32_t m_nEventFlag = 0;        // chain
    std::int32_t m_nPartCode = 0;         // chain
    std::int32_t m_nGuardCode = 0;        // chain
    std::string m_strAlarmJson;           // chain
    DayFile m_startLog;                   // start-up, then chain (closed once start-up ends)
    LogLineWriter m_startWriter;          // as m_startLog
    LogLineWriter m_dataWriter;           // chain
    DayFile m_dataLog;                    // chain
    QIcon m_hIcon;                        // window
    CButton m_checkShowPrompt;            // window; its check state is readable from any thread
    CComboBox m_comboMachine;             // window
    CEdit m_editArmNumber;                // window
    CComboBox m_comboExportType;          // window

    // Any thread (it has its own locks): what the status line and the service reports
    // show. Declared before the outbox, whose sender reports here until it is stopped.
    StatusBoard m_status;

    // "retry" of config.json; "on" keeps failed posts in outbox/ and retries them.
    std::string m_strRetry;
    // Any thread: whether the chain's handling in progress is stuck (the service's
    // watchdog reads it).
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
    // chain: the origin of the message in handling.
    MessageOrigin m_origin;

private:
    // An alarm that shutdown leaves no time to post: kept in the outbox with its id
    // when retries are on, otherwise said in the data log and on standard error.
    void NotPostedAtStop(const std::string &json, const std::string &id);
    // A first post's data-log lines, the status and, with retries on, the outbox.
    // True when the alarm was taken by the service or kept for retry.
    bool RecordFirstPost(const FirstPost &post, const std::string &body, const std::string &id);

    // Window: created by start-up, removed by shutdown once the library has stopped calling.
    std::unique_ptr<StatusLineView> m_statusLine;
    // Guards the "chain" members: the library may deliver on several threads, and one
    // message is handled at a time, whole.
    std::mutex m_dealMutex;
    // chain: alarms waiting for the host's area table.
    WaitingAlarms m_waitingAlarms;
    // Started by start-up before the library, stopped by shutdown before the library
    // is released: wakes the chain when a waiting alarm needs attention.
    WaitingClock m_waitingClock;
    // Any thread: the steady-clock moment (nanoseconds) by which shutdown ends, 0
    // while the program runs.
    std::atomic<std::int64_t> m_stopDeadline{0};
};

// The one main dialog, set by start-up just before the library is initialised and
// cleared by OnDestroy once the library is released.
extern CMovraClientDemoDlg *g_pMainDlg;

// Icon placement in a minimised window's client area.
int CenteredIconOffset(int clientExtent, int iconExtent);

} // namespace movra
