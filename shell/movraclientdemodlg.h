// The main dialog: owner of all run-time state. Its operations are spread over
// the folders of their subsystems: start-up, shutdown and configuration here,
// message intake in hostlink/, dispatch, name lookup and HTTP forwarding in
// forwarding/, the window's handlers, the content viewer and arming in ui/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include <QIcon>

#include "logging/dayfile.h"
#include "logging/logline.h"
#include "platform/dialog.h"
#include "platform/wnd.h"
#include "resources/resource.h"

namespace movra {

// The content buffer that hands a listed message to the content viewer.
constexpr std::size_t kShowTextBufferSize = 4194304;

class CMovraClientDemoDlg : public CDialog {
public:
    enum { IDD = IDD_MOVRACLIENTDEMO_DIALOG };

    explicit CMovraClientDemoDlg(CWnd *pParent = nullptr);
    ~CMovraClientDemoDlg() override;

    // Start-up, shutdown and the dialog's own window behaviour.
    void DoDataExchange(CDataExchange *pDX) override;
    bool OnInitDialog() override;
    void OnSysCommand(unsigned nID, std::intptr_t lParam) override;
    void OnPaint() override;
    const QIcon &OnQueryDragIcon() const;
    void OnDestroy() override;
    void OnTimer(unsigned nIDEvent) override;
    bool OnCommand(int id, int notification) override;

    // Configuration.
    void ReadConfig();

    // Message intake: called for every message the library delivers.
    void OnClientData(const char *text, int value);

    // Dispatch, pending alarm, name lookup, HTTP forwarding.
    void DealJSONData(const char *text);
    int PostData(const char *text);
    void DealDeviceInfo(const char *text);
    void ReportAlarm(const char *text);

    // The operator's handlers.
    void OnCbnSelchangeExportType();
    void OnLbnDblclkEventList();
    // The event list's context menu offers the arming commands.
    bool OnContextMenu(CWnd *pWnd, const QPoint &point) override;

    // Arming commands.
    void OnArmArea();
    void OnArmPerimeter();
    void OnArmForced();
    void OnArmForcedPerimeter();
    void OnArmZone();
    void ArmCommand(int type);
    static int ParseConnect(const char *text);

    // Members, in the order the rest of the program relies on.
    char *m_pszShowText = nullptr;
    CEdit *m_pEditIp = nullptr;
    CEdit *m_pEditPort = nullptr;
    CEdit *m_pEditTimeout = nullptr;
    CListBox *m_pListEvents = nullptr;
    std::string m_strIp;
    std::string m_strPort;
    std::string m_strTimeout;
    std::string m_strUrl;
    std::int32_t m_nConnect = 0;
    std::int32_t m_nEventFlag = 0;
    std::int32_t m_nPartCode = 0;
    std::int32_t m_nGuardCode = 0;
    std::string m_strAlarmJson;
    DayFile m_startLog;
    LogLineWriter m_startWriter;
    LogLineWriter m_dataWriter;
    DayFile m_dataLog;
    QIcon m_hIcon;
    CButton m_checkShowPrompt;
    CComboBox m_comboMachine;
    CEdit m_editArmNumber;
    CComboBox m_comboExportType;

private:
    // The library may deliver on several threads; one message is handled at a time.
    std::mutex m_dealMutex;
};

// The one main dialog, set by start-up just before the library is initialised.
extern CMovraClientDemoDlg *g_pMainDlg;

// Icon placement in a minimised window's client area.
int CenteredIconOffset(int clientExtent, int iconExtent);

} // namespace movra
