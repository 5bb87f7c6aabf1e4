#include "platform/eventlist.h"

#include <algorithm>
#include <cstring>

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QStyle>
#include <QWidget>

#include "platform/codepage.h"
#include "platform/queuedcall.h"

namespace movra {

int EventListStore::Count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_lines.size());
}

std::size_t EventListStore::TextBytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_textBytes;
}

void EventListStore::Clear()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
        m_textBytes = 0;
        ++m_resets;
    }
    ScheduleRefresh();
}

int EventListStore::Insert(int index, const char *text)
{
    // Copied before taking the lock: a long text must not hold up the window's reads.
    const char *bytes = text ? text : "";
    auto line = std::make_shared<const std::string>(bytes, ::strnlen(bytes, kMaxLineBytes));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const int size = static_cast<int>(m_lines.size());
        if (index == -1)
            index = size;
        if (index < 0 || index > size)
            return -1;
        m_textBytes += line->size();
        m_lines.emplace(m_lines.begin() + index, std::move(line));
        if (index == 0)
            ++m_inserts;
        else
            ++m_otherChanges;
    }
    ScheduleRefresh();
    return index;
}

int EventListStore::TextLength(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_lines.size()))
        return -1;
    return static_cast<int>(m_lines[static_cast<size_t>(index)]->size());
}

int EventListStore::CopyText(int index, char *buffer, size_t capacity) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_lines.size()) || capacity == 0)
        return -1;
    const std::string &line = *m_lines[static_cast<size_t>(index)];
    const size_t n = std::min(line.size(), capacity - 1);
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    return static_cast<int>(n);
}

EventLine EventListStore::Line(int index) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (index < 0 || index >= static_cast<int>(m_lines.size()))
        return nullptr;
    return m_lines[static_cast<size_t>(index)];
}

void EventListStore::Attach(EventListModel *model)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_model = model;
}

void EventListStore::Detach(EventListModel *model)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_model == model)
        m_model = nullptr;
}

void EventListStore::ScheduleRefresh()
{
    // One refresh request at a time: a flood of inserts costs one repaint per
    // batch period, not one per line.
    if (m_refreshPending.exchange(true, std::memory_order_acq_rel))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // By name, not by member pointer: see QueueSlotCall.
    if (m_model)
        QueueSlotCall(m_model, "RefreshSoon");
    else
        m_refreshPending.store(false, std::memory_order_release);
}

EventListModel::EventListModel(EventListStore &store, QObject *parent) : QAbstractListModel(parent), m_store(store)
{
    m_batchTimer.setSingleShot(true);
    m_batchTimer.setInterval(kBatchPeriodMs);
    connect(&m_batchTimer, &QTimer::timeout, this, &EventListModel::BatchDue);
    m_holdTimer.setSingleShot(true);
    m_holdTimer.setTimerType(Qt::PreciseTimer);
    m_holdTimer.setInterval(kHoldStepMs);
    connect(&m_holdTimer, &QTimer::timeout, this, &EventListModel::BatchDue);
    m_store.Attach(this);
    Refresh();
}

EventListModel::~EventListModel()
{
    m_store.Detach(this);
}

int EventListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_lines.size());
}

QVariant EventListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= static_cast<int>(m_lines.size()))
        return {};
    if (role == Qt::ForegroundRole)
        return IsAlarmAt(index.row()) ? QVariant(QColor(kAlarmColour)) : QVariant();
    if (role != Qt::DisplayRole)
        return {};
    // No tooltip: a message is untrusted text, and a tooltip would take one that
    // looks like markup for rich text. The content viewer shows a line whole.
    const std::string &line = *m_lines[static_cast<size_t>(index.row())];
    // The list cuts a line off at its right edge, so only the line's beginning is
    // ever seen; decoding and laying out a huge message in full on every repaint
    // would stall the window.
    const std::string_view shownPart(line.data(), std::min(line.size(), kShownBytes));
    // A line shows as one row: line breaks inside a message would make rows of
    // different heights. The bytes themselves stay as received.
    QString shown = QStringFromGbk(shownPart);
    shown.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QLatin1Char(' '));
    return shown;
}

void EventListModel::SetAlarmTest(LineTest isAlarm)
{
    m_isAlarm = isAlarm;
    std::deque<bool> marks;
    AppendAlarmMarks(marks, m_lines);
    m_alarmRows = std::move(marks);
    if (!m_lines.empty())
        emit dataChanged(index(0), index(static_cast<int>(m_lines.size()) - 1), {Qt::ForegroundRole});
}

void EventListModel::AppendAlarmMarks(std::deque<bool> &marks, const std::deque<EventLine> &lines) const
{
    for (const EventLine &line : lines)
        marks.push_back(m_isAlarm && m_isAlarm(line->c_str()));
}

void EventListModel::RefreshSoon()
{
    // Lines that arrive within the period are shown together.
    if (!m_batchTimer.isActive() && !m_holdTimer.isActive())
        m_batchTimer.start(m_slowDown && m_slowDown() ? kBusyBatchPeriodMs : kBatchPeriodMs);
}

void EventListModel::BatchDue()
{
    if (m_holdBack && m_holdBack()) {
        if (!m_heldSince.isValid())
            m_heldSince.start();
        if (!m_heldSince.hasExpired(m_longestHoldMs)) {
            m_holdTimer.start();
            return;
        }
    }
    Refresh();
}

void EventListModel::Refresh()
{
    m_batchTimer.stop();
    m_holdTimer.stop();
    m_heldSince.invalidate();
    m_store.m_refreshPending.store(false, std::memory_order_release);
    std::deque<EventLine> newest; // shares the store's texts: nothing is copied
    bool reset = false;
    {
        std::lock_guard<std::mutex> lock(m_store.m_mutex);
        reset = m_store.m_resets != m_seenResets || m_store.m_otherChanges != m_seenOther;
        if (reset) {
            newest = m_store.m_lines;
        } else {
            const auto fresh = static_cast<size_t>(m_store.m_inserts - m_seenInserts);
            newest.assign(m_store.m_lines.begin(),
                          m_store.m_lines.begin() + static_cast<std::ptrdiff_t>(std::min(fresh, m_store.m_lines.size())));
        }
        m_seenResets = m_store.m_resets;
        m_seenInserts = m_store.m_inserts;
        m_seenOther = m_store.m_otherChanges;
    }
    // Only the fresh lines are tested, outside the store's lock; a reset (the list
    // emptied, or a line inserted below the top) tests what it shows again.
    std::deque<bool> marks;
    AppendAlarmMarks(marks, newest);
    if (reset) {
        beginResetModel();
        m_lines = std::move(newest);
        m_alarmRows = std::move(marks);
        endResetModel();
    } else if (!newest.empty()) {
        beginInsertRows(QModelIndex(), 0, static_cast<int>(newest.size()) - 1);
        m_lines.insert(m_lines.begin(), std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
        m_alarmRows.insert(m_alarmRows.begin(), marks.begin(), marks.end());
        endInsertRows();
    }
}

void EventListDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    QStyleOptionViewItem row = option;
    initStyleOption(&row, index);
    const QWidget *widget = row.widget;
    const QStyle *style = widget ? widget->style() : QApplication::style();
    painter->save();
    painter->setClipRect(row.rect, Qt::IntersectClip);
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &row, painter, widget);
    QPalette::ColorGroup group = QPalette::Normal;
    if (!(row.state & QStyle::State_Enabled))
        group = QPalette::Disabled;
    else if (!(row.state & QStyle::State_Active))
        group = QPalette::Inactive;
    const bool selected = (row.state & QStyle::State_Selected) != 0;
    painter->setPen(row.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    painter->setFont(row.font);
    // The same margins as the style's text; a line wider than the row runs on to its edge.
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    const QRect textRect = style->subElementRect(QStyle::SE_ItemViewItemText, &row, widget).adjusted(margin, 0, -margin, 0);
    painter->drawText(textRect, static_cast<int>(row.displayAlignment) | Qt::TextSingleLine | Qt::TextDontClip, row.text);
    if (row.state & QStyle::State_HasFocus) {
        QStyleOptionFocusRect focus;
        focus.QStyleOption::operator=(row);
        focus.rect = style->subElementRect(QStyle::SE_ItemViewItemFocusRect, &row, widget);
        focus.state |= QStyle::State_KeyboardFocusChange | QStyle::State_Item;
        focus.backgroundColor = row.palette.color(group == QPalette::Disabled ? QPalette::Disabled : QPalette::Normal,
                                                  selected ? QPalette::Highlight : QPalette::Window);
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }
    painter->restore();
}

} // namespace movra
