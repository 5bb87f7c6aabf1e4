// SIGTERM and SIGINT turned into a call on the thread of a Qt event loop: the signal
// handler only writes a byte to a pipe (the one thing it may safely do), and a
// QSocketNotifier on the other end runs `then` from the event loop.
#pragma once

#include <functional>

class QObject;

namespace movra {

// Installs the handlers; `then` runs on `owner`'s thread once per wake-up, however
// many signals came meanwhile. Once per process. Without a pipe nothing is installed
// and the signals keep their default action.
void OnTerminationSignals(QObject *owner, std::function<void()> then);

} // namespace movra
