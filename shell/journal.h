// Journal lines: one UTF-8 line per event that matters (connected, link lost or
// restored, an alarm posted or not, a configuration problem), none per ordinary
// message, and none per attempt of a link that keeps dropping (the status board says
// it is unsteady once). Under systemd each is a journal entry with its priority and
// fields (logging/journalline.h); elsewhere a line on standard error.
#pragma once

#include <mutex>
#include <string>

#include "status/statusboard.h"

namespace movra {

class StderrJournal : public StatusListener {
public:
    explicit StderrJournal(StatusBoard &board);
    ~StderrJournal() override;
    StderrJournal(const StderrJournal &) = delete;
    StderrJournal &operator=(const StderrJournal &) = delete;

    void OnStatusChanged() override {}
    void OnStatusEvent(const JournalEntry &event) override; // any thread; whole lines

private:
    StatusBoard &m_board;
};

// Drops the XDG_RUNTIME_DIR warning Qt prints at every start outside a login
// session (a service has none, and the program keeps nothing there); every other
// message of Qt goes where it went before.
void QuietRuntimeDirWarning();

} // namespace movra
