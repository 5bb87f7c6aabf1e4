#include "shell/journal.h"

#include <cstdio>

#include <QString>
#include <QtGlobal>

namespace movra {

StderrJournal::StderrJournal(StatusBoard &board) : m_board(board)
{
    m_board.AddListener(this);
}

StderrJournal::~StderrJournal()
{
    m_board.RemoveListener(this);
}

void StderrJournal::OnStatusEvent(const JournalEntry &event)
{
    WriteJournal(event);
}

namespace {

QtMessageHandler g_previousHandler = nullptr;

void WithoutRuntimeDirWarning(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR not set")))
        return;
    if (g_previousHandler)
        g_previousHandler(type, context, message);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
}

} // namespace

void QuietRuntimeDirWarning()
{
    g_previousHandler = qInstallMessageHandler(WithoutRuntimeDirWarning);
}

} // namespace movra
