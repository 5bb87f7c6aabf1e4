#include "shell/movraclientdemodlg.h"

#include <cstdlib>
#include <cstring>

#include <QDialog>
#include <QPainter>

#include "forwarding/alarmtext.h"
#include "logging/writetrouble.h"
#include "resources/resources.h"
#include "shell/aboutdlg.h"
#include "shell/readconfig.h"
#include "shell/startup.h"
#include "ui/statusline.h"

namespace movra {

int CenteredIconOffset(int clientExtent, int iconExtent)
{
    return (clientExtent - iconExtent + 1) / 2;
}

CMovraClientDemoDlg::CMovraClientDemoDlg(CWnd *pParent)
    : CDialog(*FindDialogTemplate(IDD), pParent), m_hIcon(LoadResourceIcon(IDR_MAINFRAME)), m_config(ReadConfig()),
      m_chain(m_config.settings)
{
}

CMovraClientDemoDlg::~CMovraClientDemoDlg()
{
    delete[] m_pszShowText;
}

void CMovraClientDemoDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_CHECK_SHOW_PROMPT, m_checkShowPrompt);
    DDX_Control(pDX, IDC_COMBO_EXPORT_TYPE, m_comboExportType);
}

bool CMovraClientDemoDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    if (CMenu *pSysMenu = GetSystemMenu(false)) {
        const std::string strAboutMenu = LoadResourceString(IDS_ABOUTBOX);
        if (!strAboutMenu.empty()) {
            pSysMenu->AppendMenu(CMenu::MF_SEPARATOR);
            pSysMenu->AppendMenu(CMenu::MF_STRING, IDM_ABOUTBOX, strAboutMenu.c_str());
        }
    }

    SetIcon(m_hIcon, true);
    SetIcon(m_hIcon, false);

    m_pEditIp = dynamic_cast<CEdit *>(GetDlgItem(IDC_EDIT_IP));
    m_pEditPort = dynamic_cast<CEdit *>(GetDlgItem(IDC_EDIT_PORT));
    m_pEditTimeout = dynamic_cast<CEdit *>(GetDlgItem(IDC_EDIT_TIMEOUT));
    m_pListEvents = dynamic_cast<CListBox *>(GetDlgItem(IDC_LIST_EVENTS));
    if (m_pListEvents && m_pListEvents->Model()) {
        m_pListEvents->Model()->SetAlarmTest(&IsAlarmText); // the lines the chain forwards stand out
        // Alarms' posts come before showing lines: the list waits for an alarm in
        // hand and refreshes less often while alarms come.
        m_pListEvents->Model()->SetHoldBack([this] { return m_chain.AlarmInHand(); });
        m_pListEvents->Model()->SetSlowDown([this] { return m_chain.AlarmsComing(); });
    }

    m_checkShowPrompt.SetCheck(1);
    m_statusLine = std::make_unique<StatusLineView>(m_chain.Status(), Window());
    WriteTrouble::SetObserver([this](const std::string &kind, const std::string &problem) {
        m_chain.Status().WriteProblem(kind, problem);
    });

    StartOptions start;
    start.view = this;
    start.connectWith = [this](const Settings &settings) {
        if (m_pEditIp)
            m_pEditIp->SetWindowText(settings.ip.c_str());
        if (m_pEditPort)
            m_pEditPort->SetWindowText(settings.port.c_str());
        if (m_pEditTimeout)
            m_pEditTimeout->SetWindowText(settings.timeout.c_str());
        // The connection is made with what the three fields show, not the configuration.
        char szEditValue[3][64];
        std::memset(szEditValue, 0, sizeof szEditValue);
        CEdit *fields[3] = {m_pEditIp, m_pEditPort, m_pEditTimeout};
        for (int i = 0; i < 3; ++i)
            if (fields[i])
                fields[i]->GetWindowText(szEditValue[i], 64);
        return ConnectionTexts{szEditValue[0], szEditValue[1], szEditValue[2]};
    };
    StartChain(m_chain, m_config, start);

    // Kept on purpose: timer 1 ticks every 10 s and does nothing (OnTimer), as the
    // window always had it.
    SetTimer(1, 10000);
    m_comboExportType.SetCurSel(0);
    m_pszShowText = new char[kShowTextBufferSize];
    return true;
}

void CMovraClientDemoDlg::OnSysCommand(unsigned nID, std::intptr_t lParam)
{
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CMovraClientDemoDlg::OnPaint()
{
    if (!IsIconic()) {
        CDialog::OnPaint();
        return;
    }
    // Where the platform paints a minimised window, the icon sits in the middle.
    QPainter dc(Window());
    const QSize iconSize(32, 32);
    const QRect rect = Window()->rect();
    const int x = CenteredIconOffset(rect.width(), iconSize.width());
    const int y = CenteredIconOffset(rect.height(), iconSize.height());
    m_hIcon.paint(&dc, QRect(QPoint(x, y), iconSize));
}

const QIcon &CMovraClientDemoDlg::OnQueryDragIcon() const
{
    return m_hIcon;
}

void CMovraClientDemoDlg::OnDestroy()
{
    CDialog::OnDestroy();
    // Disconnects and releases the library (in that order) within 10 seconds
    // whatever the service does; no message reaches the window after it.
    m_chain.Stop();
    WriteTrouble::SetObserver(nullptr); // it points at the chain; later trouble goes to standard error only
    m_statusLine.reset();
    delete[] m_pszShowText;
    m_pszShowText = nullptr;
}

// Timer 1 (every 10 s) does nothing: kept on purpose, as the window always had it.
void CMovraClientDemoDlg::OnTimer(unsigned nIDEvent)
{
    CDialog::OnTimer(nIDEvent);
}

bool CMovraClientDemoDlg::OnCommand(int id, int notification)
{
    switch (id) {
    case ID_ARM_AREA:
        OnArmArea();
        return true;
    case ID_ARM_PERIMETER:
        OnArmPerimeter();
        return true;
    case ID_ARM_FORCED:
        OnArmForced();
        return true;
    case ID_ARM_FORCED_PERIMETER:
        OnArmForcedPerimeter();
        return true;
    case ID_ARM_ZONE:
        OnArmZone();
        return true;
    case IDC_COMBO_EXPORT_TYPE:
        if (notification == CBN_SELCHANGE) {
            OnCbnSelchangeExportType();
            return true;
        }
        break;
    case IDC_LIST_EVENTS:
        if (notification == LBN_DBLCLK) {
            OnLbnDblclkEventList();
            return true;
        }
        break;
    default:
        break;
    }
    return CDialog::OnCommand(id, notification);
}

} // namespace movra
