/*
 * Turns changes on the status board into notices for systemd. The constructor does nothing more
 * when NOTIFY_SOCKET is missing or empty; otherwise it starts the watchdog timer if one is asked
 * for and joins the board as a listener. A change then only requests SendStatus, which takes a
 * fresh snapshot and sends what differs from last time. The timer runs apart from that and asks
 * the handling watch before each ping.
 */
#include "shell/servicenotify.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <systemd/sd-daemon.h>

#include "logging/journalline.h"
#include "status/statustext.h"

namespace movra {

ServiceNotifier::ServiceNotifier(StatusBoard &board, const HandlingWatch &handling)
    : m_board(board), m_handling(handling), m_sendStatus(kStatusPeriodMs, [this]() { SendStatus(); })
{
    const char *socket = std::getenv("NOTIFY_SOCKET");
    m_active = socket && *socket;
    if (!m_active)
        return;

    // The unit's WatchdogSec= arrives as WATCHDOG_USEC; pinging at half of it
    // leaves a whole half for a busy moment. A hung event loop stops the pings.
    std::uint64_t watchdogUsec = 0;
    if (sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0) {
        m_watchdogTime = std::chrono::microseconds(watchdogUsec);
        // Half the time in milliseconds: 30000000 µs / 2000 gives a ping every 15000 ms. The lower
        // bound of 1 keeps a tiny value from becoming interval 0, which would fire on every turn
        // of the event loop.
        m_watchdogTimer.setInterval(static_cast<int>(std::max<std::uint64_t>(watchdogUsec / 2000, 1)));
        QObject::connect(&m_watchdogTimer, &QTimer::timeout, [this]() { FeedWatchdog(); });
        m_watchdogTimer.start();
    }
    m_board.AddListener(this);
    // A listener hears only of later changes, so the facts recorded before it joined are requested
    // here.
    OnStatusChanged();
}

ServiceNotifier::~ServiceNotifier()
{
    if (!m_active)
        return;
    // Leave the board first: once this returns, no other thread is still inside OnStatusChanged
    // while the members are torn down.
    m_board.RemoveListener(this);
    Send("STOPPING=1");
}

void ServiceNotifier::OnStatusChanged()
{
    m_sendStatus.Request();
}

void ServiceNotifier::SendStatus()
{
    const StatusFacts facts = m_board.Snapshot();
    std::string status = StatusSummaryText(facts);
    std::replace(status.begin(), status.end(), '\n', ' '); // one assignment per line
    std::string state;
    // Goes out once per run, in the same message as the status text if that changed too.
    if (facts.startupDone && !m_readySent) {
        state = "READY=1\n";
        m_readySent = true;
    }
    if (status != m_sentStatus) {
        state += "STATUS=" + status;
        m_sentStatus = status;
    }
    if (!state.empty())
        Send(state);
}

void ServiceNotifier::FeedWatchdog()
{
    const std::optional<HandlingWatch::Clock::duration> stalled = m_handling.SinceProgress();
    const bool stuck = stalled && *stalled > m_watchdogTime;
    // Only a change of state is written to the journal, not each tick. An empty `stalled` counts
    // as not stuck.
    if (stuck != m_stuckSaid) {
        m_stuckSaid = stuck;
        if (stuck)
            WriteJournal(JournalPriority::Error,
                         std::string(program_invocation_short_name) + ": handling a message has made no progress for " +
                             std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*stalled).count()) +
                             " s: the watchdog is no longer fed, so systemd restarts the program");
        else
            WriteJournal(JournalPriority::Info,
                         std::string(program_invocation_short_name) + ": handling goes on again; the watchdog is fed again");
    }
    if (!stuck)
        Send("WATCHDOG=1");
}

void ServiceNotifier::Send(const std::string &state)
{
    // The 0 keeps NOTIFY_SOCKET in the environment; unsetting it would make later notices go
    // nowhere.
    sd_notify(0, state.c_str());
}

} // namespace movra
