// Valid UTF-8, as Qt's strict decoder reads it (no overlong forms, no surrogates).
#pragma once

#include <string>

#include <QStringDecoder>

namespace movrafuzz {

inline bool IsUtf8(const std::string &bytes)
{
    QStringDecoder strict(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString decoded = strict.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
    return !strict.hasError() && decoded.toStdString() == bytes;
}

} // namespace movrafuzz
