// Reading members of the library's JSON messages as cJSON gives them: keys match
// ignoring ASCII case, the first matching member wins.
#pragma once

#include <cjson/cJSON.h>

namespace movra {

// cJSON's integer value of the member: a number cut toward zero (held within the
// 32-bit range), true 1; false, null, strings, arrays, objects and a missing
// member (or a missing object) 0.
inline int MemberInt(const cJSON *object, const char *key)
{
    const cJSON *item = object ? cJSON_GetObjectItem(object, key) : nullptr;
    return item ? item->valueint : 0;
}

// The member's text when it is a JSON string, otherwise null.
inline const char *MemberString(const cJSON *object, const char *key)
{
    const cJSON *item = object ? cJSON_GetObjectItem(object, key) : nullptr;
    return cJSON_IsString(item) && item->valuestring ? item->valuestring : nullptr;
}

} // namespace movra
