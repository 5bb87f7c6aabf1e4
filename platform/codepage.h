// Code-page conversion for the program's narrow text, which is GBK (code page 936).
#pragma once

#include <string>
#include <string_view>

#include <QString>

namespace movra {

// GBK bytes to UTF-16, like the system conversion of code page 936: 0x80 is the
// euro sign; a byte that starts no valid character becomes U+FFFD and the
// conversion goes on with the next byte, so nothing after it is lost.
std::u16string GbkToUtf16(std::string_view gbk);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view utf16);

std::string GbkToUtf8(std::string_view gbk);

// UTF-8 to GBK; a character GBK cannot hold becomes '?'.
std::string Utf8ToGbk(std::string_view utf8);

// Qt texts for the window.
QString QStringFromGbk(std::string_view gbk);
std::string QStringToGbk(const QString &text);

} // namespace movra
