#include "forwarding/compactjson.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include <cjson/cJSON.h>

#include "platform/jsonptr.h"

namespace movra {

namespace {

std::string ToChars(double value, std::chars_format format, int precision)
{
    char buffer[512]; // %.0f below 1e60 and %f up to 1e9 need far less
    const std::to_chars_result result = std::to_chars(buffer, buffer + sizeof buffer, value, format, precision);
    return std::string(buffer, result.ptr);
}

// The number items of the subtree become raw items with the rule's text, each in
// its place and with its key.
void WriteNumbersByRule(cJSON *parent)
{
    cJSON *child = parent->child;
    while (child) {
        cJSON *next = child->next;
        if (cJSON_IsNumber(child)) {
            cJSON *raw = cJSON_CreateRaw(FormatJsonNumber(child->valuedouble).c_str());
            if (raw) {
                std::swap(raw->string, child->string);
                raw->type |= child->type & cJSON_StringIsConst;
                child->type &= ~cJSON_StringIsConst;
                cJSON_ReplaceItemViaPointer(parent, child, raw);
            }
        } else if (child->child) {
            WriteNumbersByRule(child);
        }
        child = next;
    }
}

} // namespace

std::string FormatJsonNumber(double value)
{
    // JSON has no infinity or NaN; cJSON's own printer writes null for them too.
    if (!std::isfinite(value))
        return "null";
    if (value == 0)
        return "0";
    const bool whole = value == std::trunc(value);
    if (whole && value >= INT32_MIN && value <= INT32_MAX)
        return std::to_string(static_cast<std::int32_t>(value));
    const double magnitude = std::fabs(value);
    if (whole && magnitude < 1.0e60)
        return ToChars(value, std::chars_format::fixed, 0);
    if (magnitude < 1.0e-6 || magnitude > 1.0e9)
        return ToChars(value, std::chars_format::scientific, 6);
    return ToChars(value, std::chars_format::fixed, 6);
}

std::string PrintCompact(cJSON *tree)
{
    if (!tree)
        return std::string();
    if (cJSON_IsNumber(tree)) {
        return FormatJsonNumber(tree->valuedouble);
    }
    WriteNumbersByRule(tree);
    return PrintUnformatted(tree);
}

} // namespace movra
