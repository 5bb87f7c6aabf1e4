// The HTTP post of an enriched alarm.
#pragma once

#include <string>

#include "forwarding/http/post.h"
#include "status/statusboard.h"

namespace movra {

// How the first post of an alarm went.
using FirstPost = PostOutcome;

// The alarm a post is for (its JSON in UTF-8), as the journal names it.
PostReport DescribePostedAlarm(const std::string &json, const std::string &id);

} // namespace movra
