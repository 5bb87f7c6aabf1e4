/*
 * Carries texts, check states and selections between control objects and the Qt widgets attached
 * to them, turning GBK into Qt strings and back on the way. The widget's type is found at run time
 * with qobject_cast, with a fallback when it does not fit. Text set before Attach is kept and
 * handed to the widget by Attach. The list box works differently: its lines live in a store, the
 * view shows a model made over that store, and its text reads pick one or the other by the calling
 * thread.
 */
#include "platform/wnd.h"

#include <algorithm>
#include <cstring>

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QThread>
#include <QVariant>

#include "platform/codepage.h"

namespace movra {

namespace {
const char kControlIdProperty[] = "controlId";
}

// Gives 0 both for a null widget and for one that never got a number, so 0 cannot serve as a real
// control number.
int ControlIdOf(const QWidget *widget)
{
    if (!widget)
        return 0;
    const QVariant id = widget->property(kControlIdProperty);
    return id.isValid() ? id.toInt() : 0;
}

// The number is a dynamic property of the widget itself, so it goes when the widget goes and no
// separate table has to follow. The widget must not be null.
void SetControlId(QWidget *widget, int id)
{
    widget->setProperty(kControlIdProperty, id);
}

CWnd::~CWnd() = default;

void CWnd::Attach(QWidget *widget)
{
    // Set before the text is handed over, or SetWindowText would find no widget and only store the
    // text again. That call is virtual, so a CEdit fills its edit field and not a window title.
    m_widget = widget;
    if (widget && !m_detachedText.empty())
        SetWindowText(m_detachedText.c_str());
}

int CWnd::GetDlgCtrlID() const
{
    return ControlIdOf(m_widget);
}

void CWnd::SetWindowText(const char *text)
{
    const char *value = text ? text : "";
    if (!m_widget) {
        m_detachedText = value;
        return;
    }
    const QString shown = QStringFromGbk(value);
    // Labels and buttons have no common base class with a text, so each is tried in turn; any
    // other widget takes the text as its window title.
    if (auto *label = qobject_cast<QLabel *>(m_widget))
        label->setText(shown);
    else if (auto *button = qobject_cast<QAbstractButton *>(m_widget))
        button->setText(shown);
    else
        m_widget->setWindowTitle(shown);
}

int CWnd::GetWindowText(char *buffer, int maxCount) const
{
    if (!buffer || maxCount <= 0)
        return 0;
    // The virtual call lets edits and combo boxes supply their own text, so this copy serves them
    // too.
    const std::string text = GetWindowTextString();
    // One byte is held back for the zero: with maxCount 5 an eight-byte text gives 4 bytes and the
    // zero in buffer[4].
    const size_t n = std::min(text.size(), static_cast<size_t>(maxCount - 1));
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

std::string CWnd::GetWindowTextString() const
{
    if (!m_widget)
        return m_detachedText;
    if (auto *label = qobject_cast<QLabel *>(m_widget))
        return QStringToGbk(label->text());
    if (auto *button = qobject_cast<QAbstractButton *>(m_widget))
        return QStringToGbk(button->text());
    return QStringToGbk(m_widget->windowTitle());
}

void CEdit::SetWindowText(const char *text)
{
    if (auto *line = qobject_cast<QLineEdit *>(m_widget)) {
        line->setText(QStringFromGbk(text ? text : ""));
        // setText leaves the cursor at the end, which would scroll a long text to its tail;
        // position 0 shows its beginning.
        line->setCursorPosition(0);
    } else if (auto *plain = qobject_cast<QPlainTextEdit *>(m_widget)) {
        plain->setPlainText(QStringFromGbk(text ? text : ""));
    } else {
        CWnd::SetWindowText(text);
    }
}

std::string CEdit::GetWindowTextString() const
{
    if (auto *line = qobject_cast<QLineEdit *>(m_widget))
        return QStringToGbk(line->text());
    if (auto *plain = qobject_cast<QPlainTextEdit *>(m_widget))
        return QStringToGbk(plain->toPlainText());
    return CWnd::GetWindowTextString();
}

void CButton::Attach(QWidget *widget)
{
    CWnd::Attach(widget);
    if (auto *button = qobject_cast<QAbstractButton *>(widget)) {
        m_checked.store(button->isChecked(), std::memory_order_release);
        // The button is also the connection's context, so the connection ends with the widget. The
        // lambda holds this control object, which must therefore live as long as the button can
        // still toggle.
        QObject::connect(button, &QAbstractButton::toggled, button,
                         [this](bool checked) { m_checked.store(checked, std::memory_order_release); });
    }
}

void CButton::SetCheck(int check)
{
    // Stored before the widget changes: the state then holds without a widget too, and a toggled
    // handler that calls GetCheck reads the new value.
    m_checked.store(check != 0, std::memory_order_release);
    if (auto *button = qobject_cast<QAbstractButton *>(m_widget))
        button->setChecked(check != 0);
}

int CComboBox::AddString(const char *text)
{
    auto *combo = qobject_cast<QComboBox *>(m_widget);
    if (!combo)
        return -1;
    combo->addItem(QStringFromGbk(text ? text : ""));
    return combo->count() - 1;
}

int CComboBox::GetCount() const
{
    auto *combo = qobject_cast<QComboBox *>(m_widget);
    return combo ? combo->count() : 0;
}

int CComboBox::GetCurSel() const
{
    auto *combo = qobject_cast<QComboBox *>(m_widget);
    return combo ? combo->currentIndex() : -1;
}

int CComboBox::SetCurSel(int index)
{
    auto *combo = qobject_cast<QComboBox *>(m_widget);
    // -1 is let through and clears the selection, so with three entries -1 to 2 are accepted. A
    // refused index leaves the selection as it was.
    if (!combo || index < -1 || index >= combo->count())
        return -1;
    // A selection made by the program raises no selection-change event: only the
    // operator's choice (QComboBox::activated) does.
    combo->setCurrentIndex(index);
    return index;
}

std::string CComboBox::GetWindowTextString() const
{
    if (auto *combo = qobject_cast<QComboBox *>(m_widget))
        return QStringToGbk(combo->currentText());
    return CWnd::GetWindowTextString();
}

CListBox::CListBox() = default;

CListBox::~CListBox() = default;

void CListBox::Attach(QWidget *widget)
{
    CWnd::Attach(widget);
    if (auto *view = qobject_cast<QListView *>(widget)) {
        // The model reads the store by reference to this object's member; m_store is declared
        // before m_model, so the model is destroyed first.
        m_model = std::make_unique<EventListModel>(m_store);
        view->setModel(m_model.get()); // the view lets go of the model if the model goes first
        // A view does not own its delegate; making the view its parent gets it freed.
        view->setItemDelegate(new EventListDelegate(view));
    }
}

bool CListBox::OnShownThread() const
{
    // Before a list view is attached there is no model, and text reads go to the store on every
    // thread.
    return m_model && QThread::currentThread() == m_model->thread();
}

int CListBox::GetCount() const
{
    return m_store.Count();
}

std::size_t CListBox::GetTextBytes() const
{
    return m_store.TextBytes();
}

void CListBox::ResetContent()
{
    m_store.Clear();
}

int CListBox::InsertString(int index, const char *text)
{
    return m_store.Insert(index, text);
}

int CListBox::GetCurSel() const
{
    auto *view = qobject_cast<QListView *>(m_widget);
    // The selection belongs to the view, which only its own thread may touch; other threads get
    // the same -1 as for no selection.
    if (!view || !OnShownThread())
        return -1;
    const QModelIndexList selected = view->selectionModel() ? view->selectionModel()->selectedRows() : QModelIndexList();
    return selected.isEmpty() ? -1 : selected.first().row();
}

int CListBox::SetCurSel(int index)
{
    auto *view = qobject_cast<QListView *>(m_widget);
    if (!view || !OnShownThread())
        return -1;
    // Any index outside the shown lines clears the selection, but only -1 counts as success: with
    // five lines, -1 returns 0 and 7 returns -1.
    if (index < 0 || index >= m_model->LineCount()) {
        view->clearSelection();
        return index == -1 ? 0 : -1;
    }
    const QModelIndex modelIndex = m_model->index(index);
    view->setCurrentIndex(modelIndex);
    // Selects the row explicitly, so it ends up as the only selected one whatever the current
    // index alone would do.
    view->selectionModel()->select(modelIndex, QItemSelectionModel::ClearAndSelect);
    return index;
}

int CListBox::GetTextLen(int index) const
{
    // Must choose between model and store as GetText does, or a length could be paired with the
    // text of another line.
    if (OnShownThread())
        return index >= 0 && index < m_model->LineCount() ? static_cast<int>(m_model->LineAt(index).size()) : -1;
    return m_store.TextLength(index);
}

int CListBox::GetText(int index, char *buffer) const
{
    const int length = GetTextLen(index);
    if (length < 0)
        return -1;
    return GetText(index, buffer, static_cast<size_t>(length) + 1);
}

int CListBox::GetText(int index, char *buffer, std::size_t capacity) const
{
    if (!OnShownThread())
        return m_store.CopyText(index, buffer, capacity);
    // A capacity of 0 is refused here because capacity - 1 below would wrap round to the largest
    // size_t.
    if (index < 0 || index >= m_model->LineCount() || capacity == 0)
        return -1;
    const std::string &line = m_model->LineAt(index);
    const size_t n = std::min(line.size(), capacity - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

} // namespace movra
