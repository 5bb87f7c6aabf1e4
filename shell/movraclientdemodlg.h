// The main dialog: the operator's window over the chain (forwarding/alarmchain.h),
// which it owns, starts and stops. Its operations are spread over the folders of
// their subsystems: start-up, shutdown and configuration here, the window's
// handlers, the content viewer and arming in ui/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <QIcon>

#include "forwarding/alarmchain.h"
#include "platform/dialog.h"
#include "platform/wnd.h"
#include "resources/resourceids.h"
#include "shell/readconfig.h"

namespace movra {

class StatusLineView;

// The content buffer that hands a listed message to the content viewer.
constexpr std::size_t kShowTextBufferSize = 4194304;

// Threads and lifetime
// - The window's thread builds the dialog, runs OnInitDialog, every handler of the
//   window and OnDestroy.
// - The library's own thread calls ShowMessage for every message (the chain's
//   message view), then the chain handles it (forwarding/alarmchain.h).
// - Start-up sets the control pointers before the library is initialised; after that
//   they are only read, from any thread.
// - Shutdown order (OnDestroy): the chain stops first (the library released, so its
//   thread has delivered its last message and will call no more), then the content
//   buffer is freed; the controls are freed after OnDestroy returns. Stopping the
//   chain later would let a message arrive at freed controls.
class CMovraClientDemoDlg : public CDialog, public MessageView {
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

    // The chain's message view: lists a message the library delivers (ui/mainwindowhandlers.cpp).
    void ShowMessage(const char *text) override;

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
    void TellArmingResult(int type, int connect, int number, bool sent);
    static int ParseConnect(const char *text);

    // Members, in the order the rest of the program relies on. Each names who may
    // touch it: "start-up" members are set by OnInitDialog before the library starts
    // and only read after; "window" members belong to the window's thread.
    char *m_pszShowText = nullptr;        // window: the content viewer's buffer
    CEdit *m_pEditIp = nullptr;           // start-up
    CEdit *m_pEditPort = nullptr;         // start-up
    CEdit *m_pEditTimeout = nullptr;      // start-up
    CListBox *m_pListEvents = nullptr;    // start-up; the list itself is safe from any thread
    QIcon m_hIcon;                        // window
    CButton m_checkShowPrompt;            // window; its check state is readable from any thread
    CComboBox m_comboMachine;             // window
    CEdit m_editArmNumber;                // window
    CComboBox m_comboExportType;          // window

    // config.json, read once when the dialog is made: the chain's settings and what is
    // wrong with them (said by start-up).
    const Config m_config;
    // The chain: made with those settings; the latest alarm, the logs, the status and
    // everything between the library and the service. Started by OnInitDialog,
    // stopped by OnDestroy.
    AlarmChain m_chain;

private:
    // Window: created by start-up, removed by shutdown once the library has stopped calling.
    std::unique_ptr<StatusLineView> m_statusLine;
};

// Icon placement in a minimised window's client area.
int CenteredIconOffset(int clientExtent, int iconExtent);

} // namespace movra
