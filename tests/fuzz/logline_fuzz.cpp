// The log line rule: whatever text (GBK or not, control bytes, quotes, backslashes)
// is logged, its line is one JSON string on one line ending in CR LF, and reading
// that string gives back the text byte for byte, up to its first zero byte. The
// first four bytes are also logged as an integer, which must read back the same.
#include <cstring>

#include <json/value.h>

#include "fuzzcheck.h"
#include "logging/logline.h"

namespace {

// The line without its CR LF, which must be its only line break.
std::string_view Body(const std::string &line)
{
    MOVRA_FUZZ_EXPECT(line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0, line);
    const std::string_view body(line.data(), line.size() - 2);
    MOVRA_FUZZ_EXPECT(body.find_first_of("\r\n") == std::string_view::npos, line);
    return body;
}

Json::Value Read(std::string_view body)
{
    static const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value value;
    std::string errors;
    MOVRA_FUZZ_EXPECT(movrafuzz::IsJson(body) && reader->parse(body.data(), body.data() + body.size(), &value, &errors),
                      std::string(body) + " " + errors);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const movra::LogLineWriter writer;
    const std::string text(reinterpret_cast<const char *>(data), size);

    const Json::Value read = Read(Body(writer.Write(text.c_str())));
    MOVRA_FUZZ_EXPECT(read.isString() && read.asString() == text.c_str(), "read back differs: " + read.toStyledString());

    if (size >= sizeof(int)) {
        int number = 0;
        std::memcpy(&number, data, sizeof number);
        const Json::Value readNumber = Read(Body(writer.Write(number)));
        MOVRA_FUZZ_EXPECT(readNumber.isInt() && readNumber.asInt() == number, std::to_string(number));
    }
    return 0;
}
