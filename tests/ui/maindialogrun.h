// Runs the main dialog as the program does, with the test double of the library
// in a fresh working directory. The steps run inside the dialog's modal loop once
// its window is shown; a dialog they leave open is closed afterwards.
#pragma once

#include <functional>
#include <string>

#include <QAbstractItemModel>
#include <QApplication>
#include <QDialog>
#include <QListView>
#include <QTest>

#include "platform/dialogbuilder.h"
#include "resources/resourceids.h"
#include "shell/movraclientdemodlg.h"
#include "support/fakeclient.h"
#include "support/modalrun.h"
#include "support/tempdir.h"

namespace movratest {

struct MainDialogRun {
    std::function<void(movra::CMovraClientDemoDlg &)> steps;
    std::function<void(const TempDir &)> afterEnd; // runs once the dialog has ended
    bool connects = true;
    std::string config; // config.json, none when empty

    int Run()
    {
        TempDir dir;
        if (!config.empty())
            WriteFileBytes(dir.file("config.json"), config);
        FakeClient::Instance().Reset();
        FakeClient::Instance().connectResult = connects ? 1 : 0;
        movra::CMovraClientDemoDlg dlg;
        const int result = RunModal(dlg, [this, &dlg]() { steps(dlg); });
        if (afterEnd)
            afterEnd(dir);
        return result;
    }
};

inline QListView *EventListView(const movra::CMovraClientDemoDlg &dlg)
{
    return qobject_cast<QListView *>(movra::FindControl(dlg.Window(), IDC_LIST_EVENTS));
}

// Lists a message the way the library delivers it and waits until it shows.
inline bool DeliverAndShow(movra::CMovraClientDemoDlg &dlg, const std::string &message)
{
    QListView *list = EventListView(dlg);
    if (!list)
        return false;
    const int before = list->model()->rowCount();
    if (!FakeClient::Instance().Deliver(message))
        return false;
    return QTest::qWaitFor([&]() { return list->model()->rowCount() == before + 1; });
}

inline std::vector<ClientCall> CallsNamed(const std::string &name)
{
    std::vector<ClientCall> found;
    for (const ClientCall &call : FakeClient::Instance().Calls())
        if (call.name == name)
            found.push_back(call);
    return found;
}

} // namespace movratest
