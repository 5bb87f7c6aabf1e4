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

} // namespace movrafuzz
