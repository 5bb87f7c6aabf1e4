/*
 * Replaces a known English failure text by its Chinese wording. A table entry matches only
 * exactly, as the whole reason or after ": ".
 */
#include "status/reasonwords.h"

namespace movra {

namespace {

struct ReasonWords {
    const char *original; // exactly as libcurl's curl_easy_strerror or strerror say it
    const char *chinese;
};

const ReasonWords kReasonWords[] = {
    {"Couldn't connect to server", u8"无法连接到服务"},
    {"Timeout was reached", u8"等待服务超时"},
    {"Couldn't resolve host name", u8"找不到服务的主机名"},
    {"No space left on device", u8"磁盘已满"},
    {"Permission denied", u8"没有权限"},
    {"Is a directory", u8"是一个目录"},
};

bool EndsWith(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

std::string ReasonInChinese(const std::string &reason)
{
    for (const ReasonWords &words : kReasonWords) {
        if (reason == words.original)
            return words.chinese;
        const std::string tail = std::string(": ") + words.original;
        // The + 2 keeps the ": " of the prefix: "data.log: Permission denied" has 27 bytes, the
        // tail 19, so the first 10, "data.log: ", stay before the Chinese words.
        if (EndsWith(reason, tail))
            return reason.substr(0, reason.size() - tail.size() + 2) + words.chinese;
    }
    return reason;
}

} // namespace movra
