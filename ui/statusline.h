// The status line: two labels in the band below the event list that show the
// status board's facts. It reads the board; it decides nothing.
#pragma once

#include <QPointer>

#include "platform/coalescedcall.h"
#include "logging/statusboard.h"

class QLabel;
class QWidget;

namespace movra {

class StatusLineView : public StatusListener {
public:
    // Places the labels on window (not template controls: the template stays as
    // it is) and shows the board's facts. Construct and destroy on the window's
    // thread; destroy before the board.
    StatusLineView(StatusBoard &board, QWidget *window);
    ~StatusLineView() override;
    StatusLineView(const StatusLineView &) = delete;
    StatusLineView &operator=(const StatusLineView &) = delete;

    // Any thread. A flood of changes costs the window one refresh per period, and
    // the calling thread one atomic flag test per change.
    void OnStatusChanged() override;

    // How long changes gather before the labels show them.
    static constexpr int kRefreshPeriodMs = 100;

private:
    void Refresh();

    StatusBoard &m_board;
    QPointer<QLabel> m_facts;
    QPointer<QLabel> m_notes;
    CoalescedCall m_refresh; // requested from any thread, runs Refresh on the window's
};

} // namespace movra
