// Dialog units measured independently of the dialog builder: base units from the
// window's own font (the average width of the 52 Latin letters, halved widths
// rounded half up: (width / 26 + 1) / 2, and the line height), then x and width by
// base width / 4, y and height by base height / 8.
#pragma once

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QSize>
#include <QString>

namespace movratest {

inline QSize BaseUnitsOf(const QFont &font)
{
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    return QSize((letters / 26 + 1) / 2, metrics.height());
}

inline QRect PixelsOf(const QRect &units, const QSize &base)
{
    return QRect(qRound(units.x() * base.width() / 4.0), qRound(units.y() * base.height() / 8.0),
                 qRound(units.width() * base.width() / 4.0), qRound(units.height() * base.height() / 8.0));
}

} // namespace movratest
