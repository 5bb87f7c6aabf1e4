/*
 * Turns a cJSON tree into compact UTF-8 text, and such text into a form body. PrintCompactUtf8 has
 * the recursive Utf8Copy rebuild the tree with converted strings and keys, then prints the copy,
 * so the caller's tree stays as it was. FormBody works on bytes alone, and neither keeps any state
 * between calls.
 */
#include "forwarding/postbody.h"

#include <cjson/cJSON.h>

#include "forwarding/ansitoutf8.h"
#include "forwarding/compactjson.h"
#include "platform/jsonptr.h"

namespace movra {

namespace {

// A deep copy whose strings and keys are UTF-8; other items are copied as they are.
movra::JsonPtr Utf8Copy(const cJSON *item)
{
    movra::JsonPtr copy;
    if (cJSON_IsString(item))
        copy.reset(cJSON_CreateString(AnsiToUtf8(item->valuestring).c_str()));
    else if (cJSON_IsArray(item))
        copy.reset(cJSON_CreateArray());
    else if (cJSON_IsObject(item))
        copy.reset(cJSON_CreateObject());
    else
        copy.reset(cJSON_Duplicate(item, false));
    if (!copy || !(cJSON_IsArray(item) || cJSON_IsObject(item)))
        return copy;
    for (const cJSON *child = item->child; child; child = child->next) {
        movra::JsonPtr element = Utf8Copy(child);
        const bool added = element && (cJSON_IsObject(item)
                                           ? cJSON_AddItemToObject(copy.get(), AnsiToUtf8(child->string).c_str(),
                                                                   element.get())
                                           : cJSON_AddItemToArray(copy.get(), element.get()));
        // One child that cannot be copied or added fails the whole copy, up through every level,
        // so no JSON is printed with a member missing.
        if (!added)
            return nullptr;
        element.release(); // the copy owns it now
    }
    return copy;
}

} // namespace

std::string PrintCompactUtf8(const cJSON *tree)
{
    if (!tree)
        return std::string();
    return PrintCompact(Utf8Copy(tree).get());
}

std::string FormBody(const std::string &utf8Json)
{
    std::string body = "key=";
    body.reserve(body.size() + utf8Json.size());
    // The percent sign is encoded too, so text that already holds %26 becomes %2526 and decodes
    // back to %26, not to an ampersand.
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
