/*
 * Opens the arming menu on the event list and carries the chosen command to the dialog.
 * OnContextMenu reduces the selected message to a host text; picking an item calls
 * RaiseArmCommand, which asks for a number, fills the dialog's controls and then raises the
 * command there. An empty host text means that no host is known, and the menu's items are then
 * disabled.
 */
#include "ui/armingmenu.h"

#include <algorithm>
#include <cstdio>

#include <QAction>
#include <QDialog>
#include <QInputDialog>
#include <QMenu>

#include "platform/codepage.h"
#include "resources/resources.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

std::string ArmingHostText(const std::string &message)
{
    const int connect = CMovraClientDemoDlg::ParseConnect(message.c_str());
    if (connect <= 0)
        return {};
    if (message.size() <= kArmingHostTextLimit)
        return message;
    // A longer message would reach the command cut short, no longer JSON.
    char shortText[48];
    // The longest result, {"connect":2147483647}, has 22 characters, so 48 bytes hold any connect.
    std::snprintf(shortText, sizeof shortText, "{\"connect\":%d}", connect);
    return shortText;
}

namespace {

QString MenuItemText(const MenuTemplate &menu, unsigned command)
{
    for (const MenuItemTemplate &item : menu.items)
        if (static_cast<unsigned>(item.command) == command)
            return QStringFromGbk(item.text ? item.text : "");
    return {};
}

} // namespace

bool AskArmNumber(QWidget *parent, const QString &commandText, std::string *numberGbk)
{
    QInputDialog ask(parent);
    ask.setObjectName(QStringLiteral("armNumberDialog"));
    ask.setWindowTitle(commandText);
    ask.setInputMode(QInputDialog::TextInput);
    ask.setLabelText(QStringLiteral(u"分区号或防区号："));
    ask.setOkButtonText(QStringLiteral(u"确定"));
    ask.setCancelButtonText(QStringLiteral(u"取消"));
    // Cancelling leaves *numberGbk as it was; an empty text that is confirmed still counts as an
    // answer.
    if (ask.exec() != QDialog::Accepted)
        return false;
    *numberGbk = QStringToGbk(ask.textValue());
    return true;
}

void RaiseArmCommand(CMovraClientDemoDlg &dialog, int command, const std::string &hostText, const QString &commandText)
{
    std::string number;
    if (!AskArmNumber(dialog.Window(), commandText, &number))
        return;
    // Both controls are set before the command is raised, because ArmCommand reads the host and
    // number back from them.
    dialog.m_comboMachine.SetWindowText(hostText.c_str());
    dialog.m_editArmNumber.SetWindowText(number.c_str());
    dialog.OnCommand(command, BN_CLICKED);
}

bool CMovraClientDemoDlg::OnContextMenu(CWnd *pWnd, const QPoint &point)
{
    const MenuTemplate *armMenu = FindMenuTemplate(IDR_MENU_ARM);
    if (!pWnd || pWnd->GetDlgCtrlID() != IDC_LIST_EVENTS || !m_pListEvents || !armMenu || !Window())
        return false;

    // The host is the one the picked message came from, taken now: new lines may
    // arrive while the menu is open.
    std::string hostText;
    const int nIndex = m_pListEvents->GetCurSel();
    if (nIndex >= 0) {
        // A negative length becomes 0. The size given to GetText counts the terminating null: 21
        // for a 20-byte message.
        std::string message(static_cast<std::size_t>(std::max(m_pListEvents->GetTextLen(nIndex), 0)), '\0');
        m_pListEvents->GetText(nIndex, message.data(), message.size() + 1);
        hostText = ArmingHostText(message);
    }

    CMenu menu;
    menu.LoadMenu(*armMenu);
    // The item is picked after this method has returned, so the lambda holds its own copy of
    // hostText; armMenu is only a pointer, and its template must outlive the menu.
    QMenu *popup = menu.CreateQMenu(Window(), [this, hostText, armMenu](unsigned command) {
        RaiseArmCommand(*this, static_cast<int>(command), hostText, MenuItemText(*armMenu, command));
    });
    popup->setObjectName(QStringLiteral("armingMenu"));
    popup->setAttribute(Qt::WA_DeleteOnClose);
    // Without a message that names a host there is nothing to arm.
    for (QAction *action : popup->actions())
        action->setEnabled(!hostText.empty());
    popup->popup(point);
    return true;
}

} // namespace movra
