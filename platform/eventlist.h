// The event list's lines: kept by the list itself under a lock, so a thread that
// is not the window's can insert, count and empty without waiting for painting.
// The window's thread mirrors them into a Qt model in batches.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <QAbstractListModel>
#include <QTimer>

namespace movra {

class EventListStore;

// What the list view shows: the store's lines as of the last refresh, which the
// window's thread makes soon after every change (changes between two refreshes
// are shown together).
class EventListModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit EventListModel(EventListStore &store, QObject *parent = nullptr);
    ~EventListModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    // The most of a line the list decodes and shows: far more than its width holds.
    static constexpr size_t kShownBytes = 8192;

    const std::string &lineAt(int row) const { return m_lines[static_cast<size_t>(row)]; }
    int lineCount() const { return static_cast<int>(m_lines.size()); }

public slots:
    void refresh();
    // Refreshes once the current batch period is over: a flood of lines costs the
    // window a few repaints a second, not one per round of its event loop.
    void refreshSoon();

private:
    EventListStore &m_store;
    std::deque<std::string> m_lines;
    unsigned long long m_seenResets = 0;
    unsigned long long m_seenInserts = 0;
    unsigned long long m_seenOther = 0;
    QTimer m_batchTimer;
};

class EventListStore {
public:
    int count() const;
    void clear();
    // Inserts a copy of the text at index (0 is the top); returns the index or -1.
    int insert(int index, const char *text);
    // The line's length in bytes, or -1 when there is no such line.
    int textLength(int index) const;
    // Copies the line and its terminating zero into buffer (at most capacity bytes,
    // always zero-terminated); returns the bytes copied without the zero, -1 when
    // there is no such line.
    int copyText(int index, char *buffer, size_t capacity) const;

    // The window's model follows the store through these.
    void attach(EventListModel *model);
    void detach(EventListModel *model);

private:
    void scheduleRefresh();

    mutable std::mutex m_mutex;
    std::deque<std::string> m_lines;
    unsigned long long m_resets = 0;
    unsigned long long m_inserts = 0;
    unsigned long long m_otherChanges = 0; // inserts below the top
    EventListModel *m_model = nullptr;
    std::atomic<bool> m_refreshPending{false};
    friend class EventListModel;
};

} // namespace movra
