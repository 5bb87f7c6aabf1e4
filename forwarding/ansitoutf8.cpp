/*
 * Turns GBK text into UTF-8 by way of UTF-16; a null pointer ends as an empty string.
 */
#include "forwarding/ansitoutf8.h"

#include <string_view>

#include "platform/gbk.h"

namespace movra {

std::u16string AnsiToWide(const char *text)
{
    return text ? GbkToUtf16(text) : std::u16string();
}

std::string WideToUtf8(const std::u16string &wide)
{
    return Utf16ToUtf8(wide);
}

std::string AnsiToUtf8(const char *text)
{
    return WideToUtf8(AnsiToWide(text));
}

} // namespace movra
