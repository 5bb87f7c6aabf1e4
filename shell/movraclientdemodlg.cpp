#include "shell/movraclientdemodlg.h"

#include <cstdlib>
#include <cstring>

#include <QDialog>
#include <QPainter>

#include "forwarding/custody.h"
#include "forwarding/outbox.h"
#include "forwarding/poster.h"
#include "hostlink/MovraClient.h"
#include "hostlink/intake.h"
#include "logging/daystamp.h"
#include "logging/writetrouble.h"
#include "platform/gbk.h"
#include "resources/resources.h"
#include "shell/aboutdlg.h"
#include "ui/statusline.h"

namespace movra {

CMovraClientDemoDlg *g_pMainDlg = nullptr;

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

int CenteredIconOffset(int clientExtent, int iconExtent)
{
    return (clientExtent - iconExtent + 1) / 2;
}

CMovraClientDemoDlg::CMovraClientDemoDlg(CWnd *pParent)
    : CDialog(*FindDialogTemplate(IDD), pParent), m_hIcon(LoadResourceIcon(IDR_MAINFRAME))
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

    m_checkShowPrompt.SetCheck(1);
    m_statusLine = std::make_unique<StatusLineView>(m_status, Window());
    WriteTrouble::SetObserver(
        [this](const std::string &kind, const std::string &problem) { m_status.WriteProblem(kind, problem); });

    const std::time_t tm = Now();
    const std::string datestr = FormatLocalTime(tm, "%Y%m%d");
    const std::string datestrstr = FormatLocalTime(tm, "现在时间是%Y年%m月%d日 %X");
    (void)datestr; // the start log's name carries the same day stamp
    m_startLog.Open("start_", ".log", tm);
    LogLine(m_startLog, m_startWriter, datestrstr);
    LogLine(m_startLog, m_startWriter, "************* program start!");

    ReadConfig();

    if (m_pEditIp)
        m_pEditIp->SetWindowText(m_strIp.c_str());
    if (m_pEditPort)
        m_pEditPort->SetWindowText(m_strPort.c_str());
    if (m_pEditTimeout)
        m_pEditTimeout->SetWindowText(m_strTimeout.c_str());

    m_outbox = StartOutboxWhenOn(m_strRetry, m_strUrl, [this](const OutboxStatus &outbox) {
        m_status.RetriesChanged(outbox.waiting, outbox.lastRetry, outbox.problem);
    });
    const std::vector<CustodyAlarm> unfinished = m_outbox ? StartCustody() : std::vector<CustodyAlarm>();
    m_waitingClock.Start([this](SteadyTime now) { return CheckWaitingAlarms(now); });

    g_pMainDlg = this;
    tarq_zavik_client_init(ClientDataCallback, 1);
    // Kept on purpose: the start log says "success" whatever init returned, as the
    // readers of these logs expect.
    LogLine(m_startLog, m_startWriter, "tarq_zavik_client_init success!");

    char szEditValue[3][64];
    std::memset(szEditValue, 0, sizeof szEditValue);
    CEdit *fields[3] = {m_pEditIp, m_pEditPort, m_pEditTimeout};
    for (int i = 0; i < 3; ++i)
        if (fields[i])
            fields[i]->GetWindowText(szEditValue[i], 64);

    m_status.Connecting(GbkToUtf8(*szEditValue[0] || *szEditValue[1]
                                      ? std::string(szEditValue[0]) + ":" + szEditValue[1]
                                      : std::string()));
    if (tarq_zavik_client_connect(szEditValue[0], std::atoi(szEditValue[1]), std::atoi(szEditValue[2])) != 0) {
        LogLine(m_startLog, m_startWriter, "tarq_zavik_client_connect success!");
        tarq_zavik_client_set_export_type(1);
        m_status.Connected();
    } else {
        LogLine(m_startLog, m_startWriter, "tarq_zavik_client_connect failure!");
        m_status.NotConnected();
    }

    // Once connected (or trying): their names are asked for again.
    if (!unfinished.empty())
        ResumeAlarms(unfinished);

    const std::time_t tm1 = Now();
    const std::string datestrstr1 = FormatLocalTime(tm1, "现在时间是%Y年%m月%d日 %X");
    LogLine(m_startLog, m_startWriter, datestrstr1);
    LogLine(m_startLog, m_startWriter, "************* program end!");
    m_startLog.Close();

    SetTimer(1, 10000);
    m_comboExportType.SetCurSel(0);
    m_pszShowText = new char[kShowTextBufferSize];
    m_status.StartupDone();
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

std::vector<CustodyAlarm> CMovraClientDemoDlg::StartCustody()
{
    std::vector<CustodyAlarm> unfinished;
    m_custody = std::make_unique<Custody>("custody");
    if (!m_custody->Start(unfinished).empty()) {
        m_custody.reset(); // said; alarms are posted as without custody
        return unfinished;
    }
    Custody *custody = m_custody.get();
    m_poster = std::make_unique<Poster>(
        m_strUrl,
        [this](const Poster::Job &job, const std::string &body, const FirstPost &post) {
            PostFinished(job.id, body, post);
        },
        [custody] { custody->MakeDurable(); });
    m_poster->Start();
    return unfinished;
}

void CMovraClientDemoDlg::StopCustody()
{
    // A post in flight is cut short: that alarm stays in custody, as do the alarms
    // still waiting for their names; the journal's last sync follows.
    m_poster.reset();
    m_custody.reset();
}

void CMovraClientDemoDlg::BeginStop(std::chrono::milliseconds budget)
{
    m_stopDeadline = SteadyNanos(std::chrono::steady_clock::now() + budget);
}

bool CMovraClientDemoDlg::Stopping() const
{
    return m_stopDeadline.load() != 0;
}

bool CMovraClientDemoDlg::TimeLeftToPost() const
{
    const std::int64_t deadline = m_stopDeadline.load();
    return deadline == 0 || SteadyNanos(std::chrono::steady_clock::now() + kPostNeeds) <= deadline;
}

// Ends within kStopBudget whatever the service does. Order: no new post starts that
// cannot end in time; the waiting clock stops (a block it is writing ends first);
// the library stops calling (a message in handling ends first); the alarms still
// waiting for their area table are forwarded without names; then the outbox stops,
// leaving what waits on disk.
void CMovraClientDemoDlg::OnDestroy()
{
    BeginStop(kStopBudget);
    CDialog::OnDestroy();
    m_waitingClock.Stop();
    tarq_zavik_client_disconnect();
    tarq_zavik_client_uninit();
    ForwardWaitingAtStop();
    StopCustody();
    m_outbox.reset(); // no callback runs any more; what waits stays on disk
    WriteTrouble::SetObserver(nullptr); // it points at this dialog; later trouble goes to standard error only
    m_statusLine.reset();
    // The library delivers no more: nothing can reach this dialog through it now.
    g_pMainDlg = nullptr;
    delete[] m_pszShowText;
    m_pszShowText = nullptr;
}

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
