#include "hostlink/linkstate.h"

#include <cstring>

#include <cjson/cJSON.h>

#include "forwarding/cjsonmember.h"
#include "forwarding/hostjson.h"
#include "platform/jsonptr.h"

namespace movra {

namespace {

LinkStateNotice NoticeOfState(const char *state)
{
    if (!state)
        return LinkStateNotice::None;
    if (std::strcmp(state, "lost") == 0)
        return LinkStateNotice::Lost;
    if (std::strcmp(state, "restored") == 0)
        return LinkStateNotice::Restored;
    return LinkStateNotice::None;
}

// Under export type 2 the library converts its notices like every message:
// <root><message>linkstate</message><state>lost</state>...</root>, one element per
// member and no markup inside these two, so the elements are found as written.
LinkStateNotice ReadXmlNotice(const char *text)
{
    if (!std::strstr(text, "<message>linkstate</message>"))
        return LinkStateNotice::None;
    if (std::strstr(text, "<state>lost</state>"))
        return LinkStateNotice::Lost;
    if (std::strstr(text, "<state>restored</state>"))
        return LinkStateNotice::Restored;
    return LinkStateNotice::None;
}

} // namespace

LinkStateNotice ReadLinkStateNotice(const char *text, std::string *reason)
{
    if (!text || !std::strstr(text, "linkstate"))
        return LinkStateNotice::None;
    if (text[0] == '<')
        return ReadXmlNotice(text);
    const movra::JsonPtr message(ParseHostJson(text));
    const char *kind = MemberString(message.get(), "message");
    if (kind && std::strcmp(kind, "linkstate") == 0) {
        const char *why = MemberString(message.get(), "reason");
        if (reason && why)
            *reason = why;
        return NoticeOfState(MemberString(message.get(), "state"));
    }
    return LinkStateNotice::None;
}

} // namespace movra
