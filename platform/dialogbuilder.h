// Turns a dialog template into Qt widgets: dialog units become pixels through the
// font's average character width and height, as dialog units are defined.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

#include "platform/dialogtemplate.h"

class QDialog;
class QWidget;

namespace movra {

// The font a template asks for; "MS Shell Dlg" becomes a CJK-capable font.
QFont DialogFont(const DialogTemplate &dialogTemplate);

// Horizontal and vertical base units of a font: the average width of the Latin
// letters and the line height, in pixels.
QSize DialogBaseUnits(const QFont &font);

// A rectangle in dialog units as pixels (x and width by base width / 4, y and
// height by base height / 8, rounded to the nearest pixel).
QRect DialogUnitsToPixels(const QRect &units, const QSize &baseUnits);

// Creates the template's controls as children of window in template order (which
// is also the tab order), sizes the window's client area and sets its caption,
// font and frame.
void BuildDialogWidgets(QDialog *window, const DialogTemplate &dialogTemplate);

// The widget of a control number among the window's children, or null.
QWidget *FindControl(const QWidget *window, int id);

} // namespace movra
