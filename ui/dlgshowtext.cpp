#include "ui/dlgshowtext.h"

#include <QDialog>

#include "resources/resources.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

CDlgShowText::CDlgShowText(CWnd *pParent) : CDialog(*FindDialogTemplate(IDD), pParent) {}

CDlgShowText::~CDlgShowText() = default;

void CDlgShowText::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_EDIT_SHOWTEXT, m_editShowText);
}

bool CDlgShowText::OnInitDialog()
{
    CDialog::OnInitDialog();
    Window()->setObjectName(QString::fromLatin1(kClassName));
    // The edit shows the text as plain characters: a message that looks like
    // markup is shown as received, never interpreted.
    if (g_pMainDlg && g_pMainDlg->m_pszShowText)
        m_editShowText.SetWindowText(g_pMainDlg->m_pszShowText);
    return true; // the first tab stop, "关闭", takes the focus
}

} // namespace movra
