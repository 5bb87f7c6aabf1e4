// Popup menus in window tests: the menu that opened and its item for a command.
#pragma once

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QTest>

namespace movratest {

// Waits (from the event loop, never sleeping) for a popup menu to open; null when
// none opens in time.
inline QMenu *OpenPopup()
{
    QMenu *menu = nullptr;
    const bool opened = QTest::qWaitFor(
        [&menu]() { return (menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) != nullptr; });
    return opened ? menu : nullptr;
}

// The menu's item that sends command; null when it has none.
inline QAction *ActionWithCommand(QMenu *menu, unsigned command)
{
    for (QAction *action : menu->actions())
        if (!action->isSeparator() && action->data().toUInt() == command)
            return action;
    return nullptr;
}

} // namespace movratest
