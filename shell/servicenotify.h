// Service notifications to systemd (a unit of Type=notify): READY=1 once start-up
// is done, STATUS= with the status line's facts whenever they change, WATCHDOG=1
// from the window's event loop while the unit asks for it, STOPPING=1 at the end.
// Without NOTIFY_SOCKET in the environment none of this runs.
#pragma once

#include <string>

#include <QTimer>

#include "platform/coalescedcall.h"
#include "shell/statusboard.h"

namespace movra {

class ServiceNotifier : public StatusListener {
public:
    // Construct and destroy on the window's thread, before and after the dialog
    // runs; destroy before the board.
    explicit ServiceNotifier(StatusBoard &board);
    ~ServiceNotifier() override;
    ServiceNotifier(const ServiceNotifier &) = delete;
    ServiceNotifier &operator=(const ServiceNotifier &) = delete;

    bool Active() const { return m_active; }

    // Any thread; changes are sent together at most once per period.
    void OnStatusChanged() override;

    static constexpr int kStatusPeriodMs = 500;

private:
    void SendStatus();
    void Send(const std::string &state);

    StatusBoard &m_board;
    bool m_active = false;
    bool m_readySent = false;
    std::string m_sentStatus;
    CoalescedCall m_sendStatus; // requested from any thread, runs SendStatus on the window's
    QTimer m_watchdogTimer;     // window's thread only
};

} // namespace movra
