/*
 * Builds the About box from its template and adds the program icon, which the template's control
 * list lacks. The base class initialises first; the icon label then becomes a child of the window,
 * which frees it.
 */
#include "shell/aboutdlg.h"

#include <QDialog>
#include <QLabel>

#include "platform/dialogbuilder.h"
#include "resources/resources.h"

namespace movra {

CAboutDlg::CAboutDlg() : CDialog(*FindDialogTemplate(IDD)) {}

CAboutDlg::~CAboutDlg() = default;

bool CAboutDlg::OnInitDialog()
{
    const bool result = CDialog::OnInitDialog();
    // The program's icon at the top left, as the About box template places it.
    auto *icon = new QLabel(Window());
    icon->setObjectName(QStringLiteral("IDR_MAINFRAME"));
    const QSize base = DialogBaseUnits(Window()->font());
    const QRect place = DialogUnitsToPixels(QRect(14, 14, 21, 20), base);
    icon->setPixmap(LoadResourceIcon(IDR_MAINFRAME).pixmap(32, 32));
    // Only the position follows the dialog font; the size stays 32 by 32 pixels to match the
    // pixmap.
    icon->setGeometry(QRect(place.topLeft(), QSize(32, 32)));
    icon->show();
    return result;
}

void CAboutDlg::DoDataExchange(CDataExchange *pDX)
{
    CDialog::DoDataExchange(pDX);
}

} // namespace movra
