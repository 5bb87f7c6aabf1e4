// The owning handle for cJSON trees: every tree the program, the client library and
// the host simulator parse or build is owned by a JsonPtr and freed with cJSON_Delete.
// A header only, so the library takes nothing of the program's code with it.
#pragma once

#include <memory>
#include <string>

#include <cjson/cJSON.h>

namespace movra {

struct JsonDeleter {
    void operator()(cJSON *item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDeleter>;

// The item as cJSON prints it compact; empty when cJSON cannot print it.
inline std::string PrintUnformatted(const cJSON *item)
{
    char *text = cJSON_PrintUnformatted(item);
    std::string out = text != nullptr ? text : "";
    cJSON_free(text);
    return out;
}

} // namespace movra
