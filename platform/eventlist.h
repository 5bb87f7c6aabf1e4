// The event list's lines: kept by the list itself under a lock, so a thread that
// is not the window's can insert, count and empty without waiting for painting.
// The window's thread mirrors them into a Qt model in batches.
//
// Memory: a line keeps at most what the content viewer can show of a message, and
// the store and the shown model share one copy of each line, so what the list holds
// is bounded by its line count and TextBytes(), whatever the host sends.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <QAbstractListModel>
#include <QElapsedTimer>
#include <QRgb>
#include <QStyledItemDelegate>
#include <QTimer>

namespace movra {

class EventListStore;

// One listed text, shared by the store and the shown model; never changed once made.
using EventLine = std::shared_ptr<const std::string>;

// What the list view shows: the store's lines as of the last refresh, which the
// window's thread makes soon after every change (changes between two refreshes
// are shown together). Alarm lines carry kAlarmColour as their Qt::ForegroundRole,
// so any view or delegate can make them stand out; their text is as any other's.
class EventListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit EventListModel(EventListStore &store, QObject *parent = nullptr);
    ~EventListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The most of a line the list decodes and shows: far more than its width holds.
    static constexpr size_t kShownBytes = 8192;
    // The text colour of an alarm line.
    static constexpr QRgb kAlarmColour = qRgb(0xc0, 0x10, 0x10);

    // Tells alarm lines from the others: a cheap test on a line's text (zero-
    // terminated, as received), made once when the line is shown, never while
    // painting. Window's thread; the lines already shown are tested at once.
    using LineTest = bool (*)(const char *text);
    void SetAlarmTest(LineTest isAlarm);
    bool IsAlarmAt(int row) const { return m_alarmRows[static_cast<size_t>(row)]; }

    const std::string &LineAt(int row) const { return *m_lines[static_cast<size_t>(row)]; }
    int LineCount() const { return static_cast<int>(m_lines.size()); }

    // Asked when a batch period is over: while it says the program is busy with
    // something more urgent than the list (an alarm on its way to the service), the
    // refresh waits, asking again every kHoldStepMs, for `longest` at most. Window's
    // thread.
    using BusyTest = std::function<bool()>;
    static constexpr int kHoldStepMs = 1;
    static constexpr int kMaxHoldMs = 20;
    void SetHoldBack(BusyTest busy, int longestMs = kMaxHoldMs)
    {
        m_holdBack = std::move(busy);
        m_longestHoldMs = longestMs;
    }

    // Asked when a refresh is requested: while it says the program is busy with
    // something more urgent than the list (alarms coming), refreshes come every
    // kBusyBatchPeriodMs, not every kBatchPeriodMs. Window's thread.
    static constexpr int kBatchPeriodMs = 100;
    static constexpr int kBusyBatchPeriodMs = 500;
    void SetSlowDown(BusyTest busy) { m_slowDown = std::move(busy); }

public slots:
    void Refresh();
    // Refreshes once the current batch period is over: a flood of lines costs the
    // window a few repaints a second, not one per round of its event loop.
    void RefreshSoon();

private slots:
    void BatchDue();

private:
    void AppendAlarmMarks(std::deque<bool> &marks, const std::deque<EventLine> &lines) const;

    EventListStore &m_store;
    std::deque<EventLine> m_lines;
    std::deque<bool> m_alarmRows; // one per line of m_lines: an alarm's
    LineTest m_isAlarm = nullptr;
    unsigned long long m_seenResets = 0;
    unsigned long long m_seenInserts = 0;
    unsigned long long m_seenOther = 0;
    QTimer m_batchTimer;
    BusyTest m_holdBack;
    BusyTest m_slowDown;
    int m_longestHoldMs = kMaxHoldMs;
    QTimer m_holdTimer;         // runs while a due refresh is held back
    QElapsedTimer m_heldSince; // valid while a due refresh is held back
};

// Paints the event list's rows as the style's own delegate does (the style's row
// background, selection and focus frame; the text in the row's text colour, which is
// the alarm colour for alarm lines) but draws the text as a single plain line: the
// style's text layout costs about twice as much per row, and during a flood of
// messages every refresh shows a screenful of new rows.
class EventListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};

class EventListStore {
public:
    // The most of a text a line keeps: what the content viewer's 4 MiB buffer holds
    // before its terminating zero. The rest of a longer message could never be shown.
    static constexpr std::size_t kMaxLineBytes = 4194303;

    int Count() const;
    // The bytes of all listed texts (as kept, so each at most kMaxLineBytes).
    std::size_t TextBytes() const;
    void Clear();
    // Inserts a copy of the text, cut to kMaxLineBytes, at index (0 is the top);
    // returns the index or -1.
    int Insert(int index, const char *text);
    // The line's length in bytes, or -1 when there is no such line.
    int TextLength(int index) const;
    // Copies the line and its terminating zero into buffer (at most capacity bytes,
    // always zero-terminated); returns the bytes copied without the zero, -1 when
    // there is no such line.
    int CopyText(int index, char *buffer, size_t capacity) const;
    // The line itself (null when there is no such line): the very text the shown
    // model holds once it has caught up.
    EventLine Line(int index) const;

    // The window's model follows the store through these.
    void Attach(EventListModel *model);
    void Detach(EventListModel *model);

private:
    void ScheduleRefresh();

    // Taken under the chain's message lock for a message delivered while another is
    // handled; only Qt's posting of the refresh is called under it.
    mutable std::mutex m_mutex;
    std::deque<EventLine> m_lines;
    std::size_t m_textBytes = 0;
    unsigned long long m_resets = 0;
    unsigned long long m_inserts = 0;
    unsigned long long m_otherChanges = 0; // inserts below the top
    EventListModel *m_model = nullptr;
    std::atomic<bool> m_refreshPending{false};
    friend class EventListModel;
};

} // namespace movra
