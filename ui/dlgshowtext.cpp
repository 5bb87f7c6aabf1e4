#include "ui/dlgshowtext.h"

#include <cstring>

#include <QDialog>
#include <QPlainTextEdit>

#include "resources/resources.h"

namespace movra {

namespace {
constexpr std::size_t kWordWrapLimit = 100000;
}

CDlgShowText::CDlgShowText(const char *text, CWnd *pParent)
    : CDialog(*FindDialogTemplate(IDD), pParent), m_text(text)
{
}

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
    if (const char *text = m_text) {
        // Wrapping at word boundaries takes time that grows with the square of
        // the longest stretch without a break, and compact JSON has none: a long
        // text wraps anywhere instead, so the viewer still opens at once.
        auto *area = qobject_cast<QPlainTextEdit *>(m_editShowText.GetWidget());
        if (area && std::strlen(text) > kWordWrapLimit)
            area->setWordWrapMode(QTextOption::WrapAnywhere);
        // Plain characters: a message that looks like markup is shown as received.
        m_editShowText.SetWindowText(text);
    }
    return true; // the first tab stop, "关闭", takes the focus
}

} // namespace movra
