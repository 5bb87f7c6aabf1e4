#include "platform/gbk.h"

#include <memory>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>
#include <unicode/uset.h>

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

// Runs `step` (one flushed ICU conversion of the rest of the input into [target, limit))
// until the output fits, growing it between calls; nothing when ICU reports an error.
template <typename Out, typename Step>
std::optional<Out> GrowUntilFits(size_t sizeGuess, Step step)
{
    Out out(sizeGuess + 4, typename Out::value_type{});
    size_t written = 0;
    for (;;) {
        UErrorCode status = U_ZERO_ERROR;
        written += step(out.data() + written, out.data() + out.size(), status);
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

std::optional<std::u16string> ToUnicode(UConverter *converter, std::string_view bytes)
{
    if (converter == nullptr)
        return std::nullopt;
    const char *source = bytes.data();
    return GrowUntilFits<std::u16string>(bytes.size(), [&](UChar *target, UChar *limit, UErrorCode &status) {
        UChar *const start = target;
        ucnv_toUnicode(converter, &target, limit, &source, bytes.data() + bytes.size(), nullptr, true, &status);
        return static_cast<size_t>(target - start);
    });
}

std::optional<std::string> FromUnicode(UConverter *converter, std::u16string_view text, size_t sizeGuess)
{
    if (converter == nullptr)
        return std::nullopt;
    const UChar *source = text.data();
    return GrowUntilFits<std::string>(sizeGuess, [&](char *target, char *limit, UErrorCode &status) {
        char *const start = target;
        ucnv_fromUnicode(converter, &target, limit, &source, text.data() + text.size(), nullptr, true, &status);
        return static_cast<size_t>(target - start);
    });
}

// Byte to byte through ICU's pivot (with its direct path between UTF-8 and GBK).
std::optional<std::string> Convert(UConverter *to, UConverter *from, std::string_view bytes, size_t sizeGuess)
{
    if (to == nullptr || from == nullptr)
        return std::nullopt;
    UChar pivot[1024];
    UChar *pivotSource = pivot;
    UChar *pivotTarget = pivot;
    const char *source = bytes.data();
    bool first = true;
    return GrowUntilFits<std::string>(sizeGuess, [&](char *target, char *limit, UErrorCode &status) {
        char *const start = target;
        ucnv_convertEx(to, from, &target, limit, &source, bytes.data() + bytes.size(), pivot, &pivotSource,
                       &pivotTarget, pivot + sizeof pivot / sizeof pivot[0], first, true, &status);
        first = false;
        return static_cast<size_t>(target - start);
    });
}

// The text a substituting conversion gives, or, only when ICU's data is missing, one
// placeholder for each unit of the input.
template <typename Out>
Out OrPlaceholders(std::optional<Out> converted, size_t inputLength, typename Out::value_type placeholder)
{
    return converted ? std::move(*converted) : Out(inputLength, placeholder);
}

} // namespace

std::u16string GbkToUtf16(std::string_view gbk)
{
    return OrPlaceholders(ToUnicode(CodePage(), gbk), gbk.size(), u'\uFFFD');
}

std::string Utf16ToUtf8(std::u16string_view utf16)
{
    return OrPlaceholders(FromUnicode(Utf8(), utf16, utf16.size() * 3), utf16.size(), '?');
}

std::string GbkToUtf8(std::string_view gbk)
{
    return OrPlaceholders(Convert(Utf8(), CodePage(), gbk, gbk.size() * 3 / 2), gbk.size(), '?');
}

std::optional<std::string> GbkToUtf8Exact(std::string_view gbk)
{
    return Convert(Utf8(OnError::Stop), CodePage(OnError::Stop), gbk, gbk.size() * 3 / 2);
}

std::string Utf8ToGbk(std::string_view utf8)
{
    return OrPlaceholders(Convert(CodePage(), Utf8(), utf8, utf8.size()), utf8.size(), '?');
}

std::optional<std::string> Utf8ToGbkExact(std::string_view utf8)
{
    return Convert(CodePage(OnError::Stop), Utf8(OnError::Stop), utf8, utf8.size());
}

bool GbkHasCharacter(char32_t c)
{
    // Frozen, so any thread may read it; kept for the life of the process, as threads
    // of the library may still convert while the process ends.
    static const USet *const characters = [] {
        UErrorCode status = U_ZERO_ERROR;
        USet *set = uset_openEmpty();
        const ConverterPtr converter(ucnv_open(kTableNames[static_cast<size_t>(Table::CodePage936)], &status));
        ucnv_getUnicodeSet(converter.get(), set, UCNV_ROUNDTRIP_SET, &status);
        uset_freeze(set);
        return set;
    }();
    return uset_contains(characters, static_cast<UChar32>(c));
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
