// The status line: two labels in the band below the event list that show the
// status board's facts. It reads the board; it decides nothing. A lost link or
// alarms waiting for a retry turn the facts' line to the trouble colour, and the
// time since they began is counted on once a second while they last.
#pragma once

#include <QPointer>
#include <QRgb>
#include <QTimer>

#include "platform/coalescedcall.h"
#include "status/statusboard.h"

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
    // The colour of the facts' line while a lost link or waiting alarms last; the
    // notes below it are always in kNotesColour.
    static constexpr QRgb kTroubleColour = qRgb(0xc0, 0x50, 0x00);
    static constexpr QRgb kNotesColour = qRgb(0xb0, 0x10, 0x10);

private:
    void Refresh();

    StatusBoard &m_board;
    QPointer<QLabel> m_facts;
    QPointer<QLabel> m_notes;
    CoalescedCall m_refresh; // requested from any thread, runs Refresh on the window's
    bool m_troubleShown = false; // the facts' line has the trouble colour
    QTimer m_tick;           // window's thread: runs only while an elapsed time is shown
};

} // namespace movra
