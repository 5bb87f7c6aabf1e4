// What every fuzz target shares: the libFuzzer-style entry point that AFL++'s driver
// and the replay test call, the check that stops a run with the failing property
// named, and the strict JSON test the targets agree on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <json/reader.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace movrafuzz {

// A broken property aborts: the fuzzer keeps the input as a crash, the replay test fails.
[[noreturn]] inline void Fail(const char *property, std::string_view detail)
{
    std::fprintf(stderr, "fuzz property broken: %s\n  %.*s\n", property, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

#define MOVRA_FUZZ_EXPECT(condition, detail)                                                         \
    do {                                                                                             \
        if (!(condition))                                                                            \
            ::movrafuzz::Fail(#condition, (detail));                                                 \
    } while (false)

// JSON as RFC 8259 has it: no comments, no special floats, nothing after the value.
// Any value may stand at the top, and repeated member names are allowed (the peers
// parse them), so only those two strict settings are relaxed.
inline bool IsJson(std::string_view text)
{
    static const std::unique_ptr<Json::CharReader> reader = [] {
        Json::CharReaderBuilder builder;
        Json::CharReaderBuilder::strictMode(&builder.settings_);
        builder["strictRoot"] = false;
        builder["rejectDupKeys"] = false;
        return std::unique_ptr<Json::CharReader>(builder.newCharReader());
    }();
    Json::Value value;
    std::string errors;
    return reader->parse(text.data(), text.data() + text.size(), &value, &errors);
}

// The value of a form field as a form decoder reads it: %XX escapes decoded; a raw
// '&' or '+' (a second field, a space) or a broken escape makes it no value at all.
inline bool FormValue(std::string_view encoded, std::string &value)
{
    const auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    value.clear();
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '&' || c == '+')
            return false;
        if (c != '%') {
            value += c;
            continue;
        }
        if (i + 2 >= encoded.size())
            return false;
        const int high = hex(encoded[i + 1]);
        const int low = hex(encoded[i + 2]);
        if (high < 0 || low < 0)
            return false;
        value += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

} // namespace movrafuzz
