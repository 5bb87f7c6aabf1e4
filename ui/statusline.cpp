#include "ui/statusline.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "platform/dialogbuilder.h"
#include "shell/statustext.h"

namespace movra {

namespace {

// The free band between the event list (ending at 311) and the window's bottom
// edge (383), in dialog units: the facts on one line, notes below them.
const QRect kFactsUnits(7, 315, 746, 10);
const QRect kNotesUnits(7, 327, 746, 40);

QLabel *MakeLabel(QWidget *window, const QRect &units, const char *name)
{
    auto *label = new QLabel(window);
    label->setObjectName(QString::fromLatin1(name));
    label->setTextFormat(Qt::PlainText); // a configured value is shown as typed, never as markup
    label->setGeometry(DialogUnitsToPixels(units, DialogBaseUnits(window->font())));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->show();
    return label;
}

} // namespace

StatusLineView::StatusLineView(StatusBoard &board, QWidget *window)
    : m_board(board), m_refresh(kRefreshPeriodMs, [this]() { Refresh(); })
{
    m_facts = MakeLabel(window, kFactsUnits, "StatusLine");
    m_notes = MakeLabel(window, kNotesUnits, "StatusNotes");
    m_notes->setWordWrap(true);
    QPalette palette = m_notes->palette();
    palette.setColor(QPalette::WindowText, QColor(0xb0, 0x10, 0x10));
    m_notes->setPalette(palette);

    m_board.AddListener(this);
    Refresh();
}

StatusLineView::~StatusLineView()
{
    m_board.RemoveListener(this);
}

void StatusLineView::OnStatusChanged()
{
    m_refresh.Request();
}

void StatusLineView::Refresh()
{
    const StatusFacts facts = m_board.Snapshot();
    const QString factsText = QString::fromStdString(StatusLineText(facts));
    const QString notesText = QString::fromStdString(StatusNotesText(facts));
    if (m_facts && m_facts->text() != factsText)
        m_facts->setText(factsText);
    if (m_notes && m_notes->text() != notesText)
        m_notes->setText(notesText);
}

} // namespace movra
