#include "platform/gbk.h"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

namespace movra {

namespace {

// ICU's names: code page 936 as Windows has it (ICU's "GBK" alias names the same
// table), and UTF-8.
enum class Table { CodePage936, Utf8 };
constexpr const char *kTableNames[] = {"windows-936-2000", "UTF-8"};

struct CloseConverter {
    void operator()(UConverter *converter) const { ucnv_close(converter); }
};
using ConverterPtr = std::unique_ptr<UConverter, CloseConverter>;

// Substituting: every unreadable piece becomes the converter's replacement (U+FFFD
// towards Unicode, '?' towards GBK). Stopping: the conversion fails instead.
enum class OnError { Substitute, Stop };

// A converter holds state while it converts, so each thread keeps its own, one for
// each way of handling errors; every conversion starts with a reset, so nothing
// carries over from a call before.
UConverter *ThreadConverter(Table table, OnError onError)
{
    thread_local ConverterPtr converters[2][2];
    const auto tableIndex = static_cast<size_t>(table);
    ConverterPtr &slot = converters[tableIndex][onError == OnError::Substitute ? 0 : 1];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(ucnv_open(kTableNames[tableIndex], &status));
        const bool substitute = onError == OnError::Substitute;
        ucnv_setToUCallBack(slot.get(), substitute ? UCNV_TO_U_CALLBACK_SUBSTITUTE : UCNV_TO_U_CALLBACK_STOP,
                            nullptr, nullptr, nullptr, &status);
        ucnv_setFromUCallBack(slot.get(), substitute ? UCNV_FROM_U_CALLBACK_SUBSTITUTE : UCNV_FROM_U_CALLBACK_STOP,
                              nullptr, nullptr, nullptr, &status);
        if (U_FAILURE(status))
            slot.reset();
    }
    if (slot)
        ucnv_reset(slot.get());
    return slot.get();
}

UConverter *CodePage(OnError onError = OnError::Substitute)
{
    return ThreadConverter(Table::CodePage936, onError);
}

UConverter *Utf8(OnError onError = OnError::Substitute)
{
    return ThreadConverter(Table::Utf8, onError);
}

// The whole input in one flushed conversion, the output grown until it fits.
std::optional<std::u16string> ToUnicode(UConverter *converter, std::string_view bytes)
{
    std::u16string out(bytes.size() + 1, u'\0');
    const char *source = bytes.data();
    const char *sourceEnd = bytes.data() + bytes.size();
    size_t written = 0;
    for (;;) {
        UChar *target = reinterpret_cast<UChar *>(out.data()) + written;
        UChar *const targetStart = target;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_toUnicode(converter, &target, reinterpret_cast<UChar *>(out.data()) + out.size(), &source, sourceEnd,
                       nullptr, true, &status);
        written += static_cast<size_t>(target - targetStart);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(written);
        return out;
    }
}

std::optional<std::string> FromUnicode(UConverter *converter, std::u16string_view text, size_t sizeGuess)
{
    std::string out(sizeGuess + 4, '\0');
    const UChar *source = reinterpret_cast<const UChar *>(text.data());
    const UChar *sourceEnd = source + text.size();
    size_t written = 0;
    for (;;) {
        char *target = out.data() + written;
        char *const targetStart = target;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_fromUnicode(converter, &target, out.data() + out.size(), &source, sourceEnd, nullptr, true, &status);
        written += static_cast<size_t>(target - targetStart);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(written);
        return out;
    }
}

// Byte to byte through ICU's pivot (with its direct path between UTF-8 and GBK).
std::optional<std::string> Convert(UConverter *to, UConverter *from, std::string_view bytes, size_t sizeGuess)
{
    std::string out(sizeGuess + 4, '\0');
    UChar pivot[1024];
    UChar *pivotSource = pivot;
    UChar *pivotTarget = pivot;
    const char *source = bytes.data();
    const char *sourceEnd = bytes.data() + bytes.size();
    size_t written = 0;
    bool first = true;
    for (;;) {
        char *target = out.data() + written;
        char *const targetStart = target;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, sourceEnd, pivot, &pivotSource,
                       &pivotTarget, pivot + sizeof pivot / sizeof pivot[0], first, true, &status);
        first = false;
        written += static_cast<size_t>(target - targetStart);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(out.size() * 2);
            continue;
        }
        if (U_FAILURE(status))
            return std::nullopt;
        out.resize(written);
        return out;
    }
}

} // namespace

std::u16string GbkToUtf16(std::string_view gbk)
{
    UConverter *const codePage = CodePage();
    if (codePage != nullptr) {
        if (auto text = ToUnicode(codePage, gbk))
            return std::move(*text);
    }
    return std::u16string(gbk.size(), u'\uFFFD'); // only without ICU's data
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    UConverter *const utf8 = Utf8();
    if (utf8 != nullptr) {
        if (auto text = FromUnicode(utf8, utf16, utf16.size() * 3))
            return std::move(*text);
    }
    return std::string(utf16.size(), '?'); // only without ICU's data
}

std::string GbkToUtf8(std::string_view gbk)
{
    UConverter *const utf8 = Utf8();
    UConverter *const codePage = CodePage();
    if (utf8 != nullptr && codePage != nullptr) {
        if (auto text = Convert(utf8, codePage, gbk, gbk.size() * 3 / 2))
            return std::move(*text);
    }
    return std::string(gbk.size(), '?'); // only without ICU's data
}

std::string Utf8ToGbk(std::string_view utf8)
{
    UConverter *const codePage = CodePage();
    UConverter *const unicode = Utf8();
    if (codePage != nullptr && unicode != nullptr) {
        if (auto text = Convert(codePage, unicode, utf8, utf8.size()))
            return std::move(*text);
    }
    return std::string(utf8.size(), '?'); // only without ICU's data
}

std::optional<std::string> Utf8ToGbkExact(std::string_view utf8)
{
    UConverter *const codePage = CodePage(OnError::Stop);
    UConverter *const unicode = Utf8(OnError::Stop);
    if (codePage == nullptr || unicode == nullptr)
        return std::nullopt;
    return Convert(codePage, unicode, utf8, utf8.size());
}

std::optional<std::string> ConvertExact(const char *to, const char *from, std::string_view input)
{
    UErrorCode status = U_ZERO_ERROR;
    const ConverterPtr target(ucnv_open(to, &status));
    const ConverterPtr source(ucnv_open(from, &status));
    ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    ucnv_setToUCallBack(source.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status))
        return std::nullopt;
    return Convert(target.get(), source.get(), input, input.size());
}

} // namespace movra
