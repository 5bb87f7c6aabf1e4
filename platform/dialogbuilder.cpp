/*
 * Turns a dialog template into Qt widgets inside a given QDialog. BuildDialogWidgets sets the font
 * first, derives base units from its metrics, and uses them to scale the template's dialog units
 * to pixels for the window and each control. It tags the widgets with their control numbers, by
 * which FindControl later finds them again.
 */
#include "platform/dialogbuilder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>

#include "platform/codepage.h"
#include "platform/wnd.h"

namespace movra {

namespace {

// Rounds halves away from zero: 7 * 6 / 4 is 10.5 and gives 11, and -7 gives -11. The product is
// formed in 64 bits so that it cannot overflow. The denominator must be positive.
int MulDiv(int value, int numerator, int denominator)
{
    const long long product = static_cast<long long>(value) * numerator;
    const long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator : (product - half) / denominator);
}

// The window owns the widget as its parent. The result is null for a kind without a case, and the
// caller then skips the control.
QWidget *CreateControl(const ControlTemplate &control, QDialog *window)
{
    const QString text = QStringFromGbk(control.text ? control.text : "");
    switch (control.kind) {
    case ControlKind::Label: {
        auto *label = new QLabel(text, window);
        label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Keeps Qt from reading text that looks like markup as rich text.
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case ControlKind::Edit:
        if (control.style & ES_MULTILINE) {
            auto *edit = new QPlainTextEdit(window);
            // No horizontal scrolling: long lines wrap at the control's width.
            edit->setLineWrapMode((control.style & WS_HSCROLL) ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
            edit->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            edit->setVerticalScrollBarPolicy((control.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
            edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            edit->setReadOnly((control.style & ES_READONLY) != 0);
            // Tab moves on to the next control instead of being typed into the text.
            edit->setTabChangesFocus(true);
            return edit;
        } else {
            auto *edit = new QLineEdit(text, window);
            edit->setFrame((control.style & WS_BORDER) != 0);
            edit->setReadOnly((control.style & ES_READONLY) != 0);
            return edit;
        }
    case ControlKind::PushButton: {
        auto *button = new QPushButton(text, window);
        // Buttons in a QDialog are auto-default unless told otherwise, and the default would then
        // follow the focus. Turned off, it stays with the BS_DEFPUSHBUTTON button, which the
        // dialog window looks for on Enter.
        button->setAutoDefault(false);
        button->setDefault((control.style & BS_DEFPUSHBUTTON) != 0);
        return button;
    }
    case ControlKind::CheckBox:
        return new QCheckBox(text, window);
    case ControlKind::ListBox: {
        auto *list = new QListView(window);
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Lets the view take one row's size for all of them, so the rows must be equally high.
        list->setUniformItemSizes(true);
        list->setWordWrap(false);
        list->setTextElideMode(Qt::ElideNone);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Without a horizontal scroll bar a wide line is cut off at the right edge
        // and stays so: keyboard moves must not scroll it into view either.
        QScrollBar *horizontal = list->horizontalScrollBar();
        QObject::connect(horizontal, &QScrollBar::rangeChanged, horizontal, [horizontal](int minimum, int maximum) {
            // setRange emits rangeChanged again, this time with 0 and 0, and the test ends the
            // recursion there.
            if (minimum != 0 || maximum != 0)
                horizontal->setRange(0, 0);
        });
        list->setVerticalScrollBarPolicy((control.style & WS_VSCROLL) ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAsNeeded);
        list->setFrameShape((control.style & WS_BORDER) ? QFrame::StyledPanel : QFrame::NoFrame);
        return list;
    }
    case ControlKind::ComboBox: {
        auto *combo = new QComboBox(window);
        combo->setEditable(false);
        for (const char *item : control.items)
            combo->addItem(QStringFromGbk(item));
        return combo;
    }
    }
    return nullptr;
}

} // namespace

QFont DialogFont(const DialogTemplate &dialogTemplate)
{
    QString face = QString::fromLatin1(dialogTemplate.fontFace ? dialogTemplate.fontFace : "");
    // A missing or empty face and the logical name "MS Shell Dlg" all get a font with Chinese
    // characters. Another face is used by its name, with sans serif as the hint if it is not
    // installed.
    if (face.isEmpty() || face == QLatin1String("MS Shell Dlg"))
        face = QStringLiteral("WenQuanYi Micro Hei");
    QFont font(face);
    font.setPointSize(dialogTemplate.pointSize > 0 ? dialogTemplate.pointSize : 9);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QSize DialogBaseUnits(const QFont &font)
{
    const QFontMetrics metrics(font);
    // Average letter width, rounded: dividing the width of the 52 letters by 26 gives twice the
    // average, and adding 1 before halving rounds it. A total of 390 gives 15, then 16 / 2 = 8.
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, metrics.height());
}

// A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
// With a base of 8 x 16, the rectangle 10, 20, 50 x 14 becomes 20, 40, 100 x 28.
QRect DialogUnitsToPixels(const QRect &units, const QSize &baseUnits)
{
    return QRect(MulDiv(units.x(), baseUnits.width(), 4), MulDiv(units.y(), baseUnits.height(), 8),
                 MulDiv(units.width(), baseUnits.width(), 4), MulDiv(units.height(), baseUnits.height(), 8));
}

void BuildDialogWidgets(QDialog *window, const DialogTemplate &dialogTemplate)
{
    const QFont font = DialogFont(dialogTemplate);
    // Set before the controls are created, so that they inherit the font and the combo box size
    // hint below is measured with it.
    window->setFont(font);
    window->setWindowTitle(QStringFromGbk(dialogTemplate.caption ? dialogTemplate.caption : ""));
    const QSize base = DialogBaseUnits(font);

    // CustomizeWindowHint drops Qt's default title bar buttons, so only those the template's style
    // asks for are added.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (dialogTemplate.style & WS_SYSMENU)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (dialogTemplate.style & WS_MINIMIZEBOX)
        flags |= Qt::WindowMinimizeButtonHint;
    if (dialogTemplate.exStyle & WS_EX_APPWINDOW)
        flags = (flags & ~Qt::Dialog) | Qt::Window; // its own task-bar button
    window->setWindowFlags(flags);

    const QRect client = DialogUnitsToPixels(QRect(0, 0, dialogTemplate.cx, dialogTemplate.cy), base);
    window->setFixedSize(client.size()); // a modal frame: no sizing border

    QWidget *previous = nullptr;
    for (const ControlTemplate &control : dialogTemplate.controls) {
        QWidget *widget = CreateControl(control, window);
        if (!widget)
            continue;
        SetControlId(widget, control.id);
        if (control.symbol)
            widget->setObjectName(QString::fromLatin1(control.symbol));
        widget->setGeometry(DialogUnitsToPixels(QRect(control.x, control.y, control.cx, control.cy), base));
        if (control.kind == ControlKind::ComboBox) {
            // The template's height includes the dropped-down list; the closed box
            // keeps its natural height.
            widget->resize(widget->width(), widget->sizeHint().height());
            widget->setMaximumHeight(widget->sizeHint().height());
        }
        const bool tabStop = (control.style & WS_TABSTOP) != 0 && control.kind != ControlKind::Label;
        // A control without a tab stop can still get the focus by a click, but a label cannot get
        // it at all.
        widget->setFocusPolicy(tabStop ? Qt::StrongFocus : (control.kind == ControlKind::Label ? Qt::NoFocus : Qt::ClickFocus));
        if (tabStop) {
            // Links each tab stop to the one before it, so Tab follows the template's order and
            // passes over the controls between them.
            if (previous)
                QWidget::setTabOrder(previous, widget);
            previous = widget;
        }
        // An explicitly hidden child stays hidden when the dialog is shown, until it is made
        // visible itself.
        widget->setVisible(!control.hidden);
    }
}

// Looks at direct children only, so the inner widgets of lists and combo boxes are not considered.
// The first match wins if a number is used twice, and a null window or an unknown number gives
// null.
QWidget *FindControl(const QWidget *window, int id)
{
    if (!window)
        return nullptr;
    const auto children = window->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly);
    for (QWidget *child : children)
        if (ControlIdOf(child) == id)
            return child;
    return nullptr;
}

} // namespace movra
