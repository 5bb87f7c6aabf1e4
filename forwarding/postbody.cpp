#include "forwarding/postbody.h"

#include <cjson/cJSON.h>

#include "forwarding/ansitoutf8.h"
#include "forwarding/compactjson.h"

namespace movra {

namespace {

// A deep copy whose strings and keys are UTF-8; other items are copied as they are.
cJSON *Utf8Copy(const cJSON *item)
{
    cJSON *copy = nullptr;
    if (cJSON_IsString(item))
        copy = cJSON_CreateString(AnsiToUtf8(item->valuestring).c_str());
    else if (cJSON_IsArray(item))
        copy = cJSON_CreateArray();
    else if (cJSON_IsObject(item))
        copy = cJSON_CreateObject();
    else
        copy = cJSON_Duplicate(item, false);
    if (!copy || !(cJSON_IsArray(item) || cJSON_IsObject(item)))
        return copy;
    for (const cJSON *child = item->child; child; child = child->next) {
        cJSON *element = Utf8Copy(child);
        const bool added = element && (cJSON_IsObject(item)
                                           ? cJSON_AddItemToObject(copy, AnsiToUtf8(child->string).c_str(), element)
                                           : cJSON_AddItemToArray(copy, element));
        if (!added) {
            cJSON_Delete(element);
            cJSON_Delete(copy);
            return nullptr;
        }
    }
    return copy;
}

} // namespace

std::string PrintCompactUtf8(const cJSON *tree)
{
    if (!tree)
        return std::string();
    cJSON *copy = Utf8Copy(tree);
    const std::string text = PrintCompact(copy);
    cJSON_Delete(copy);
    return text;
}

std::string FormBody(const std::string &utf8Json)
{
    std::string body = "key=";
    body.reserve(body.size() + utf8Json.size());
    for (const char c : utf8Json) {
        if (c == '%')
            body += "%25";
        else if (c == '&')
            body += "%26";
        else if (c == '+')
            body += "%2B";
        else
            body += c;
    }
    return body;
}

} // namespace movra
