// Helpers for tests that run modal windows: the test's steps run inside the
// window's own modal loop, and a driver acts on a nested modal window (viewer,
// About box, input dialog) as soon as it is open, then makes sure it closes.
#pragma once

#include <functional>
#include <memory>

#include <QApplication>
#include <QDialog>
#include <QTimer>
#include <QWidget>

namespace movratest {

class ModalDriver {
public:
    using Match = std::function<bool(QWidget *)>;
    using Action = std::function<void(QWidget *)>;

    // Waits (from the event loop, never sleeping) for the innermost modal window to
    // match, runs action on it and closes it if it is still open.
    ModalDriver(Match match, Action action) : m_match(std::move(match)), m_action(std::move(action))
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this]() { Poll(); });
        m_timer.start();
    }

    bool Done() const { return m_done; }

private:
    void Poll()
    {
        QWidget *modal = QApplication::activeModalWidget();
        if (m_done || !modal || !modal->isVisible() || !m_match(modal))
            return;
        m_done = true;
        m_timer.stop();
        m_action(modal);
        if (auto *dialog = qobject_cast<QDialog *>(modal); dialog && dialog->isVisible())
            dialog->reject();
    }

    Match m_match;
    Action m_action;
    QTimer m_timer;
    bool m_done = false;
};

inline ModalDriver::Match ModalNamed(const QString &objectName)
{
    return [objectName](QWidget *modal) { return modal->objectName() == objectName; };
}

} // namespace movratest
