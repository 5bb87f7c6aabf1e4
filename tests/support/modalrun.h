// Runs a dialog modally with a test's steps: the steps run inside the dialog's own
// modal loop once its window is up, and the dialog is ended afterwards (as its
// close box would end it) even when a step failed and returned early.
#pragma once

#include <functional>

#include <QTimer>

#include "platform/dialog.h"

namespace movratest {

inline int RunModal(movra::CDialog &dialog, const std::function<void()> &steps)
{
    QTimer::singleShot(0, [&dialog, &steps]() {
        struct EndAfterSteps {
            movra::CDialog &dialog;
            ~EndAfterSteps()
            {
                if (dialog.IsRunning())
                    dialog.EndDialog(movra::IDCANCEL);
            }
        } end{dialog};
        steps();
    });
    return dialog.DoModal();
}

} // namespace movratest
