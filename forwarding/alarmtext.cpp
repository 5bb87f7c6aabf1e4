#include "forwarding/alarmtext.h"

#include <cstring>

#include <cjson/cJSON.h>

#include "forwarding/cjsonmember.h"
#include "forwarding/hostjson.h"

namespace movra {

namespace {

// A text holding both markers is an alarm only when it says so in its "message"
// member: a device-information reply whose area or zone names hold "alarm" must not
// become an alarm that asks for the area table again.
bool SaysItIsAnAlarm(const char *text)
{
    const movra::JsonPtr message(ParseHostJson(text));
    const char *kind = cJSON_IsObject(message.get()) ? MemberString(message.get(), "message") : nullptr;
    return kind && std::strcmp(kind, "alarm") == 0;
}

} // namespace

bool HoldsDeviceInfoMarker(const char *text)
{
    return std::strstr(text, "设备信息") != nullptr;
}

bool IsAlarmText(const char *text)
{
    return std::strstr(text, "alarm") != nullptr && (!HoldsDeviceInfoMarker(text) || SaysItIsAnAlarm(text));
}

} // namespace movra
