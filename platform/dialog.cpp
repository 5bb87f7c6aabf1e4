/*
 * Runs modal dialogs on Qt: a template becomes a QDialog, and the events of that window are handed
 * to virtual handlers of the CDialog behind it. DoModal drives the whole life of the window, from
 * building it through OnInitDialog and the event loop to OnDestroy and the teardown. By default
 * the OK and Cancel commands, Esc and the close box lead to OnOK or OnCancel, which both finish
 * through EndDialog. Running dialogs share one list, which supplies an owner for a dialog without
 * a parent and lets them be closed together.
 */
#include "platform/dialog.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QTimer>

#include "platform/codepage.h"
#include "platform/dialogbuilder.h"

namespace movra {

namespace {

std::vector<CDialog *> g_runningDialogs; // window's thread only, outermost first

} // namespace

// The Qt window of a CDialog: hands the window's events to the dialog object.
class DialogWindow : public QDialog {
public:
    DialogWindow(CDialog &owner, QWidget *parent) : QDialog(parent), m_owner(owner) {}

    void accept() override { m_owner.OnOK(); }
    void reject() override { m_owner.OnCancel(); }
    // Goes to QDialog::done directly, because accept and reject are redirected to the owner's
    // handlers and would only lead back to OnOK and OnCancel.
    void Finish(int result) { QDialog::done(result); }

protected:
    void closeEvent(QCloseEvent *event) override
    {
        // Refusing the event keeps Qt from closing the window by itself. OnSysCommand decides, so
        // an override can keep the dialog open, and a dialog that has already ended gets no second
        // close.
        event->ignore();
        if (m_owner.IsRunning())
            m_owner.OnSysCommand(SC_CLOSE, 0);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
        if (enter && event->modifiers() == Qt::NoModifier) {
            // Enter presses the default button; without one it confirms the dialog.
            for (auto *button : findChildren<QPushButton *>(QString(), Qt::FindDirectChildrenOnly)) {
                if (button->isDefault() && button->isVisible() && button->isEnabled()) {
                    button->click();
                    return;
                }
            }
            m_owner.OnOK();
            return;
        }
        // Other keys keep Qt's handling; Esc calls reject there and so arrives at OnCancel.
        QDialog::keyPressEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent *event) override
    {
        // The dialog's own background opens the system menu; a control's request
        // goes to the dialog, which may offer a menu of its own for it.
        QWidget *control = childAt(event->pos());
        // The hit may be a widget inside a control, such as the viewport of a list, while control
        // numbers are set on the window's direct children, so climb to that level first.
        while (control && control->parentWidget() != this)
            control = control->parentWidget();
        if (!control) {
            ShowSystemMenu(event->globalPos());
            return;
        }
        CWnd *item = m_owner.GetDlgItem(ControlIdOf(control));
        if (item && m_owner.OnContextMenu(item, event->globalPos()))
            event->accept();
        else
            QDialog::contextMenuEvent(event);
    }

    void paintEvent(QPaintEvent *event) override
    {
        QDialog::paintEvent(event);
        m_owner.OnPaint();
    }

public:
    // Alt+Space opens the system menu wherever the focus is: as a shortcut it
    // comes before an edit that would take the key as a blank.
    void AddSystemMenuKey()
    {
        auto *key = new QShortcut(QKeySequence(Qt::ALT | Qt::Key_Space), this);
        QObject::connect(key, &QShortcut::activated, this, [this]() { ShowSystemMenu(mapToGlobal(QPoint(0, 0))); });
    }

private:
    void ShowSystemMenu(const QPoint &where)
    {
        // Passing false keeps the items that were appended to the menu earlier.
        CMenu *systemMenu = m_owner.GetSystemMenu(false);
        if (!systemMenu)
            return;
        QMenu *menu = systemMenu->CreateQMenu(this, [this](unsigned command) {
            m_owner.OnSysCommand(command, 0);
        });
        // popup returns at once, before a choice is made, so the menu has to delete itself when it
        // closes.
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->popup(where);
    }

    CDialog &m_owner;
};

bool CMenu::LoadMenu(const MenuTemplate &menuTemplate)
{
    m_title = menuTemplate.popupTitle ? menuTemplate.popupTitle : "";
    m_items.clear();
    for (const MenuItemTemplate &item : menuTemplate.items) {
        if (item.command == 0)
            AppendMenu(MF_SEPARATOR);
        else
            AppendMenu(MF_STRING, static_cast<unsigned>(item.command), item.text);
    }
    return true;
}

bool CMenu::AppendMenu(unsigned flags, unsigned command, const char *text)
{
    // A separator is stored with command 0 whatever the caller passed, and a null text becomes an
    // empty one.
    m_items.push_back({flags, (flags & MF_SEPARATOR) ? 0u : command, text ? text : ""});
    return true;
}

// The parent owns the returned menu. Each action holds its own copy of onCommand, so the caller's
// function object need not outlive this call. Item texts pass through unchanged: Qt reads "&" as
// the mnemonic mark and shows what follows a tab as the shortcut.
QMenu *CMenu::CreateQMenu(QWidget *parent, std::function<void(unsigned)> onCommand) const
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("systemMenu"));
    menu->setTitle(QStringFromGbk(m_title));
    for (const Item &item : m_items) {
        if (item.flags & MF_SEPARATOR) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(QStringFromGbk(item.text));
        action->setData(item.command);
        const unsigned command = item.command;
        QObject::connect(action, &QAction::triggered, menu, [onCommand, command]() { onCommand(command); });
    }
    return menu;
}

void DDX_Control(CDataExchange *pDX, int id, CWnd &control)
{
    // DoDataExchange runs on each UpdateData, at least in the default OnInitDialog and again in
    // OnOK, so a control bound by an earlier pass is left as it is.
    if (!pDX || !pDX->Dialog() || control.IsAttached())
        return;
    control.Attach(FindControl(pDX->Dialog()->Window(), id));
}

// The template is kept by reference and read again whenever a window is built, so it must outlive
// the dialog.
CDialog::CDialog(const DialogTemplate &dialogTemplate, CWnd *parent) : m_template(dialogTemplate), m_parent(parent) {}

// Defined here because the unique_ptr member needs the complete DialogWindow type to destroy it.
CDialog::~CDialog() = default;

QDialog *CDialog::Window() const
{
    return m_window.get();
}

void CDialog::BuildWindow()
{
    // DoModal adds this dialog to the running list only after this step, so the innermost entry
    // found here is the dialog below, not this one.
    QWidget *owner = m_parent ? m_parent->GetWidget() : nullptr;
    if (!owner && !g_runningDialogs.empty())
        owner = g_runningDialogs.back()->Window(); // a dialog without a parent is owned by the innermost running one
    m_window = std::make_unique<DialogWindow>(*this, owner);
    BuildDialogWidgets(m_window.get(), m_template);
    m_widget = m_window.get();
    m_window->setWindowModality(Qt::ApplicationModal);
    if (m_template.style & WS_SYSMENU)
        m_window->AddSystemMenuKey();

    // Turns Qt signals into OnCommand calls with the control's number. The activated signal comes
    // from the user's choice only, so selecting a combo entry in code sends no command. The window
    // is the context object, so the connections end with it.
    for (const ControlTemplate &control : m_template.controls) {
        QWidget *widget = FindControl(m_window.get(), control.id);
        const int id = control.id;
        if (auto *button = qobject_cast<QPushButton *>(widget)) {
            QObject::connect(button, &QPushButton::clicked, m_window.get(), [this, id]() { OnCommand(id, BN_CLICKED); });
        } else if (auto *combo = qobject_cast<QComboBox *>(widget)) {
            QObject::connect(combo, &QComboBox::activated, m_window.get(), [this, id]() { OnCommand(id, CBN_SELCHANGE); });
        } else if (auto *list = qobject_cast<QListView *>(widget)) {
            if (control.style & LBS_NOTIFY)
                QObject::connect(list, &QListView::doubleClicked, m_window.get(),
                                 [this, id]() { OnCommand(id, LBN_DBLCLK); });
        }
    }
}

int CDialog::DoModal()
{
    BuildWindow();
    // Set before OnInitDialog so that EndDialog already works there: it clears the flag again, and
    // the window is then never shown.
    m_running = true;
    g_runningDialogs.push_back(this);

    const bool defaultFocus = OnInitDialog();
    if (defaultFocus) {
        // The first control with a tab stop (labels aside) gets the focus.
        for (const ControlTemplate &control : m_template.controls) {
            QWidget *widget = FindControl(m_window.get(), control.id);
            if (widget && (control.style & WS_TABSTOP) && !control.hidden && control.kind != ControlKind::Label) {
                widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (m_template.x == 0 && m_template.y == 0) {
        // Position 0, 0 asks for centring: over the owner, or on the screen.
        const QWidget *owner = m_window->parentWidget();
        // With an area of 1000 x 800 at 0, 0 the centre is 499, 399, so a window of 400 x 300
        // moves to 299, 249. Without an owner or a screen the rectangle is invalid and the window
        // stays put.
        const QRect area = owner ? owner->frameGeometry()
                                 : (m_window->screen() ? m_window->screen()->availableGeometry() : QRect());
        if (area.isValid())
            m_window->move(area.center() - QPoint(m_window->width() / 2, m_window->height() / 2));
    }

    // This is the value returned when OnInitDialog has already ended the dialog; otherwise exec
    // supplies the result.
    int result = m_window->result();
    if (m_running) {
        m_window->show();
        m_window->activateWindow();
        result = m_window->exec();
    }
    // The order matters: OnDestroy may still use the controls, the temporary control objects go
    // before the widgets they are attached to, and the window goes last.
    m_running = false;
    OnDestroy();
    g_runningDialogs.erase(std::remove(g_runningDialogs.begin(), g_runningDialogs.end(), this), g_runningDialogs.end());
    m_items.clear();
    m_widget = nullptr;
    m_window.reset();
    return result;
}

void CDialog::EndDialog(int result)
{
    if (!m_window)
        return;
    // The flag is cleared before the window finishes, so a close request arriving meanwhile is
    // ignored. A further call finds it clear and only replaces the stored result.
    const bool wasRunning = m_running;
    m_running = false;
    m_window->setResult(result);
    if (wasRunning)
        m_window->Finish(result);
}

// Returns a temporary object of the class that fits the widget, created on first use and found
// again by its widget later. It is separate from any object bound with DDX_Control. The pointer
// stays valid until DoModal clears the list after OnDestroy; the result is null without a window
// or for an unknown number.
CWnd *CDialog::GetDlgItem(int id) const
{
    QWidget *widget = FindControl(m_window.get(), id);
    if (!widget)
        return nullptr;
    auto &items = const_cast<CDialog *>(this)->m_items;
    for (const auto &item : items)
        if (item->GetWidget() == widget)
            return item.get();
    std::unique_ptr<CWnd> item;
    if (qobject_cast<QListView *>(widget))
        item = std::make_unique<CListBox>();
    else if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QPlainTextEdit *>(widget))
        item = std::make_unique<CEdit>();
    else if (qobject_cast<QComboBox *>(widget))
        item = std::make_unique<CComboBox>();
    else if (qobject_cast<QAbstractButton *>(widget))
        item = std::make_unique<CButton>();
    else
        item = std::make_unique<CWnd>();
    item->Attach(widget);
    items.push_back(std::move(item));
    return items.back().get();
}

// The menu is built on first use and then kept, so appended items last until a call with revert
// set rebuilds it. Without WS_SYSMENU the result is null.
CMenu *CDialog::GetSystemMenu(bool revert)
{
    if (revert || !m_systemMenuReady) {
        m_systemMenu = CMenu();
        m_systemMenu.AppendMenu(CMenu::MF_STRING, SC_RESTORE, "还原(&R)");
        m_systemMenu.AppendMenu(CMenu::MF_STRING, SC_MOVE, "移动(&M)");
        if (m_template.style & WS_MINIMIZEBOX)
            m_systemMenu.AppendMenu(CMenu::MF_STRING, SC_MINIMIZE, "最小化(&N)");
        m_systemMenu.AppendMenu(CMenu::MF_SEPARATOR);
        m_systemMenu.AppendMenu(CMenu::MF_STRING, SC_CLOSE, "关闭(&C)\tAlt+F4");
        m_systemMenuReady = true;
    }
    return (m_template.style & WS_SYSMENU) ? &m_systemMenu : nullptr;
}

void CDialog::SetIcon(const QIcon &icon, bool big)
{
    (big ? m_bigIcon : m_smallIcon) = icon;
    // The window has a single icon, so the latest call decides what it shows, whichever size was
    // given.
    if (m_window)
        m_window->setWindowIcon(icon);
}

unsigned CDialog::SetTimer(unsigned id, unsigned elapseMs)
{
    if (!m_window)
        return 0;
    // Setting a number that is already in use replaces its timer, so the new period starts from
    // now. The object name, "timer7" for number 7, is how KillTimer finds it, and as a child of
    // the window it ends with the window at the latest.
    KillTimer(id);
    auto *timer = new QTimer(m_window.get());
    timer->setObjectName(QStringLiteral("timer%1").arg(id));
    timer->setInterval(static_cast<int>(elapseMs));
    QObject::connect(timer, &QTimer::timeout, m_window.get(), [this, id]() { OnTimer(id); });
    timer->start();
    return id;
}

bool CDialog::KillTimer(unsigned id)
{
    if (!m_window)
        return false;
    auto *timer = m_window->findChild<QTimer *>(QStringLiteral("timer%1").arg(id), Qt::FindDirectChildrenOnly);
    if (!timer)
        return false;
    delete timer;
    return true;
}

bool CDialog::IsIconic() const
{
    return m_window && m_window->isMinimized();
}

bool CDialog::UpdateData(bool saveAndValidate)
{
    // The exchange object lives only for this call, so DoDataExchange must not keep the pointer.
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return true;
}

void CDialog::CloseAllRunning()
{
    // Works on a reversed copy, because a close handler may open or end dialogs and so change the
    // list. With A, B, C running, outermost first, the order is C, B, A.
    const std::vector<CDialog *> running(g_runningDialogs.rbegin(), g_runningDialogs.rend());
    for (CDialog *dialog : running)
        if (dialog->IsRunning())
            dialog->OnSysCommand(SC_CLOSE, 0);
}

CDialog *CDialog::Innermost()
{
    return g_runningDialogs.empty() ? nullptr : g_runningDialogs.back();
}

bool CDialog::OnInitDialog()
{
    // This first exchange is what binds the DDX_Control members, so an override has to call this
    // base method before it uses them.
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(CDataExchange *) {}

void CDialog::OnOK()
{
    // Data is exchanged while the dialog is still running and its controls hold the user's input.
    UpdateData(true);
    EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnDestroy() {}

void CDialog::OnSysCommand(unsigned id, std::intptr_t)
{
    // The low four bits do not count towards the command: 0xF063 is handled as 0xF060, SC_CLOSE.
    // Other numbers, such as those of items a subclass appended, do nothing here and need an
    // override.
    switch (id & 0xFFF0) {
    case SC_CLOSE:
        OnCancel();
        break;
    case SC_MINIMIZE:
        if (m_window)
            m_window->showMinimized();
        break;
    case SC_RESTORE:
        if (m_window)
            m_window->showNormal();
        break;
    default:
        break;
    }
}

void CDialog::OnPaint() {}

bool CDialog::OnContextMenu(CWnd *, const QPoint &)
{
    return false;
}

void CDialog::OnTimer(unsigned) {}

bool CDialog::OnCommand(int id, int notification)
{
    // Only clicks can mean OK or Cancel; a selection change or double click is left unhandled
    // whatever the control's number.
    if (notification != BN_CLICKED)
        return false;
    if (id == IDOK) {
        OnOK();
        return true;
    }
    if (id == IDCANCEL) {
        OnCancel();
        return true;
    }
    return false;
}

} // namespace movra
