// Owning handles for cJSON trees and printed texts: every cJSON tree of the program,
// the library and the simulator is owned by a JsonPtr.
#pragma once

#include <cjson/cJSON.h>

#include <memory>
#include <string>

namespace movrajson {

struct Deleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, Deleter>;

// The item as compact JSON text; empty when cJSON cannot print it.
inline std::string PrintUnformatted(const cJSON *item)
{
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

} // namespace movrajson
