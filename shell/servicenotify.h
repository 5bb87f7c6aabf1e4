// Service notifications to systemd (a unit of Type=notify): READY=1 once start-up
// is done, STATUS= with the status line's facts whenever they change, WATCHDOG=1
// from the window's event loop while the unit asks for it, STOPPING=1 at the end.
// Without NOTIFY_SOCKET in the environment none of this runs.
//
// The watchdog is fed only while the chain is not stuck: a handling that has gone
// longer than the watchdog's time without progress (a data log on a file system that
// stopped answering) stops the pings, so systemd restarts the program.
#pragma once

#include <chrono>
#include <string>

#include <QTimer>

#include "forwarding/handlingwatch.h"
#include "platform/coalescedcall.h"
#include "status/statusboard.h"

namespace movra {

class ServiceNotifier : public StatusListener {
public:
    // Construct and destroy on the window's thread, before and after the dialog
    // runs; destroy before the board.
    ServiceNotifier(StatusBoard &board, const HandlingWatch &handling);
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
    // The watchdog's ping, unless the chain is stuck (said once on standard error).
    void FeedWatchdog();

    StatusBoard &m_board;
    const HandlingWatch &m_handling;
    std::chrono::microseconds m_watchdogTime{0};
    bool m_stuckSaid = false; // window's thread only
    bool m_active = false;
    bool m_readySent = false;
    std::string m_sentStatus;
    CoalescedCall m_sendStatus; // requested from any thread, runs SendStatus on the window's
    QTimer m_watchdogTimer;     // window's thread only
};

} // namespace movra
