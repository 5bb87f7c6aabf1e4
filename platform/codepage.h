// Qt texts for the window from and to the program's narrow GBK text.
#pragma once

#include <string>
#include <string_view>

#include <QString>

#include "platform/gbk.h"

namespace movra {

QString QStringFromGbk(std::string_view gbk);
std::string QStringToGbk(const QString &text);

} // namespace movra
