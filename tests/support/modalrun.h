// Runs a dialog modally with a test's or a benchmark's steps: the steps run inside the dialog's own
// modal loop once its window is up, and the dialog is ended afterwards (with
// IDCANCEL, as its close box would end it, unless the caller picks another result)
// even when a step failed and returned early.
#pragma once

#include <functional>
#include <thread>

#include <QEventLoop>
#include <QMetaObject>
#include <QTimer>

#include "platform/dialog.h"

namespace movratest {

inline int RunModal(movra::CDialog &dialog, const std::function<void()> &steps, int endResult = movra::IDCANCEL)
{
    QTimer::singleShot(0, [&dialog, &steps, endResult]() {
        struct EndAfterSteps {
            movra::CDialog &dialog;
            int result;
            ~EndAfterSteps()
            {
                if (dialog.IsRunning())
                    dialog.EndDialog(result);
            }
        } end{dialog, endResult};
        steps();
    });
    return dialog.DoModal();
}

// Runs work on a thread of its own, as the library delivers, while the calling
// window thread keeps turning its event loop (painting, queued calls); returns when
// the work is over. For steps that flood the dialog from outside its thread.
inline void RunOffWindowThread(const std::function<void()> &work)
{
    QEventLoop loop;
    std::thread worker([&loop, &work]() {
        work();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
}

} // namespace movratest
