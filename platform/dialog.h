// Modal dialogs built from templates: OnInitDialog runs before the window shows,
// commands reach OnCommand by control or menu number, Enter and Esc end the dialog
// through OnOK and OnCancel, and OnDestroy runs while the controls still exist.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QIcon>
#include <QPoint>
#include <QPointer>

#include "platform/dialogtemplate.h"
#include "platform/wnd.h"

class QDialog;
class QMenu;

namespace movra {

class CDialog;
class DialogWindow;

// System commands.
enum : unsigned {
    SC_SIZE = 0xF000,
    SC_MOVE = 0xF010,
    SC_MINIMIZE = 0xF020,
    SC_CLOSE = 0xF060,
    SC_RESTORE = 0xF120,
};


// Notifications a control sends with its command.
enum : int {
    BN_CLICKED = 0,
    CBN_SELCHANGE = 1,
    LBN_DBLCLK = 2,
};

// A menu as items; the system menu of a dialog is one of these.
class CMenu {
public:
    enum : unsigned { MF_STRING = 0x0, MF_SEPARATOR = 0x800 };
    struct Item {
        unsigned flags;
        unsigned command;
        std::string text; // GBK
    };

    // Takes the pop-up title and the items of a menu template (a command 0 is a separator).
    bool LoadMenu(const MenuTemplate &menuTemplate);
    bool AppendMenu(unsigned flags, unsigned command = 0, const char *text = nullptr);
    const std::vector<Item> &Items() const { return m_items; }
    const std::string &Title() const { return m_title; } // GBK
    // Builds the Qt menu; choosing an item calls onCommand with its number.
    QMenu *CreateQMenu(QWidget *parent, std::function<void(unsigned)> onCommand) const;

private:
    std::string m_title;
    std::vector<Item> m_items;
};

class CDataExchange {
public:
    explicit CDataExchange(CDialog *dialog, bool saveAndValidate) : m_dialog(dialog), m_saveAndValidate(saveAndValidate)
    {
    }
    CDialog *Dialog() const { return m_dialog; }
    bool SaveAndValidate() const { return m_saveAndValidate; }

private:
    CDialog *m_dialog;
    bool m_saveAndValidate;
};

// Binds a control object to the dialog's control with that number.
void DDX_Control(CDataExchange *pDX, int id, CWnd &control);

class CDialog : public CWnd {
public:
    explicit CDialog(const DialogTemplate &dialogTemplate, CWnd *parent = nullptr);
    ~CDialog() override;

    // Builds the window, runs OnInitDialog, shows it and runs it until it ends;
    // OnDestroy runs while its controls still exist. Returns the end result.
    virtual int DoModal();
    void EndDialog(int result);

    CWnd *GetDlgItem(int id) const;
    CMenu *GetSystemMenu(bool revert);
    void SetIcon(const QIcon &icon, bool big);
    const QIcon &GetIcon(bool big) const { return big ? m_bigIcon : m_smallIcon; }
    unsigned SetTimer(unsigned id, unsigned elapseMs);
    bool KillTimer(unsigned id);
    bool IsIconic() const;
    bool UpdateData(bool saveAndValidate = true);

    QDialog *Window() const;
    const DialogTemplate &Template() const { return m_template; }
    bool IsRunning() const { return m_running; }

    // Ends every dialog that runs, innermost first, each as its close box would.
    static void CloseAllRunning();
    static CDialog *Innermost();

    // Entry points of the window; a subclass's message table overrides these.
    virtual bool OnInitDialog();
    virtual void DoDataExchange(CDataExchange *pDX);
    virtual void OnOK();
    virtual void OnCancel();
    virtual void OnDestroy();
    virtual void OnSysCommand(unsigned id, std::intptr_t lParam);
    virtual void OnPaint();
    virtual void OnTimer(unsigned id);
    // The operator asked for a context menu over a control, at a screen point.
    // Returns true when the dialog showed one; the default shows none.
    virtual bool OnContextMenu(CWnd *control, const QPoint &screenPoint);
    // A command by number (menu item, button or control notification). Returns
    // true when handled; the default handles IDOK and IDCANCEL.
    virtual bool OnCommand(int id, int notification);

protected:
    void Default() {}

private:
    friend class DialogWindow;
    void BuildWindow();

    const DialogTemplate &m_template;
    CWnd *m_parent;
    std::unique_ptr<DialogWindow> m_window;
    std::vector<std::unique_ptr<CWnd>> m_items; // temporary objects for GetDlgItem
    CMenu m_systemMenu;
    bool m_systemMenuReady = false;
    QIcon m_bigIcon;
    QIcon m_smallIcon;
    bool m_running = false;
};

} // namespace movra
