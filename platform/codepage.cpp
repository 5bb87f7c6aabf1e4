/*
 * Converts text between GBK bytes and QString, reading GBK by way of UTF-16 and writing it through
 * UTF-8.
 */
#include "platform/codepage.h"

namespace movra {

QString QStringFromGbk(std::string_view gbk)
{
    const std::u16string utf16 = GbkToUtf16(gbk);
    return QString(reinterpret_cast<const QChar *>(utf16.data()), static_cast<qsizetype>(utf16.size()));
}

std::string QStringToGbk(const QString &text)
{
    return Utf8ToGbk(text.toStdString());
}

} // namespace movra
