// Control objects of the dialog logic. A control object can live without a
// window (it then keeps its text itself) and is attached to a Qt widget when the
// dialog's window is built. Texts cross this layer as GBK bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include <QPointer>
#include <QWidget>

#include "platform/eventlist.h"

class QListView;

namespace movra {

class CWnd {
public:
    CWnd() = default;
    virtual ~CWnd();
    CWnd(const CWnd &) = delete;
    CWnd &operator=(const CWnd &) = delete;

    virtual void Attach(QWidget *widget);
    QWidget *GetWidget() const { return m_widget; }
    bool IsAttached() const { return !m_widget.isNull(); }
    int GetDlgCtrlID() const;

    virtual void SetWindowText(const char *text);
    // Copies at most maxCount - 1 bytes and a terminating zero; returns the bytes copied.
    int GetWindowText(char *buffer, int maxCount) const;
    virtual std::string GetWindowTextString() const;

protected:
    QPointer<QWidget> m_widget;
    std::string m_detachedText; // the text of a control object with no window
};

class CEdit : public CWnd {
public:
    void SetWindowText(const char *text) override;
    std::string GetWindowTextString() const override;
};

// Push button or check box. The check state is mirrored so any thread can read it
// without waiting for the window's thread.
class CButton : public CWnd {
public:
    void Attach(QWidget *widget) override;
    void SetCheck(int check);
    int GetCheck() const { return m_checked.load(std::memory_order_acquire) ? 1 : 0; }

private:
    std::atomic<bool> m_checked{false};
};

class CComboBox : public CWnd {
public:
    int AddString(const char *text);
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index);
    std::string GetWindowTextString() const override;
};

// The event list. Inserting, counting and emptying work on the list's own lines
// from any thread without waiting for the window; the selection and the texts read
// on the window's thread are those of the list as shown, so an index and the text
// read right after it always belong together.
class CListBox : public CWnd {
public:
    CListBox();
    ~CListBox() override;
    void Attach(QWidget *widget) override;

    int GetCount() const;
    // The bytes of all lines' texts, as the list keeps them.
    std::size_t GetTextBytes() const;
    void ResetContent();
    // A text longer than the content viewer can show is kept cut to what it shows.
    int InsertString(int index, const char *text);
    int GetCurSel() const;
    int SetCurSel(int index);
    int GetTextLen(int index) const;
    // Copies the line with its terminating zero; the buffer must hold GetTextLen + 1 bytes.
    int GetText(int index, char *buffer) const;
    // Same, cut to capacity - 1 bytes and a zero.
    int GetText(int index, char *buffer, std::size_t capacity) const;

    EventListStore &Store() { return m_store; }
    EventListModel *Model() const { return m_model.get(); }

private:
    bool OnShownThread() const;

    EventListStore m_store;
    std::unique_ptr<EventListModel> m_model;
};

// Control number of a widget built from a template.
int ControlIdOf(const QWidget *widget);
void SetControlId(QWidget *widget, int id);

} // namespace movra
