#include "ui/statusline.h"

#include <QLabel>
#include <QPalette>
#include <QWidget>

#include "logging/daystamp.h"
#include "platform/dialogbuilder.h"
#include "status/statustext.h"

namespace movra {

namespace {

// The free band between the event list (ending at 311) and the window's bottom
// edge (383), in dialog units: the facts on one line, notes below them.
const QRect kFactsUnits(7, 315, 746, 10);
const QRect kNotesUnits(7, 327, 746, 40);

// The elapsed times count whole seconds.
constexpr int kTickMs = 1000;

void SetTextColour(QLabel *label, QRgb colour)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(colour));
    label->setPalette(palette);
}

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
    SetTextColour(m_notes, kNotesColour);
    m_tick.setInterval(kTickMs);
    QObject::connect(&m_tick, &QTimer::timeout, [this]() { Refresh(); });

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
    const QString factsText = QString::fromStdString(WindowLineText(facts, SteadyWallNow()));
    const QString notesText = QString::fromStdString(WindowNotesText(facts));
    if (m_facts) {
        const bool trouble = LineShowsTrouble(facts);
        if (trouble && !m_troubleShown)
            SetTextColour(m_facts, kTroubleColour);
        else if (!trouble && m_troubleShown)
            m_facts->setPalette(QPalette()); // the window's own colours again
        m_troubleShown = trouble;
        if (m_facts->text() != factsText)
            m_facts->setText(factsText);
    }
    if (m_notes && m_notes->text() != notesText)
        m_notes->setText(notesText);
    if (!LineShowsElapsedTime(facts))
        m_tick.stop();
    else if (!m_tick.isActive())
        m_tick.start();
}

} // namespace movra
