/*
 * Builds the operator's status texts from one snapshot of the facts, without keeping any state.
 * Small helpers word the link, the last post and the retries; StatusLineText joins them with the
 * separator, StatusNotesText collects only the problems present, and the summary puts both on one
 * line.
 */
#include "shell/statustext.h"

#include "logging/daystamp.h"

namespace movra {

namespace {

constexpr const char *kSeparator = u8"  |  ";

std::string LiveLinkText(const StatusFacts &facts)
{
    // The space belongs to the host, so a missing host leaves no stray blank at the end of the
    // text.
    const std::string host = facts.host.empty() ? std::string() : " " + facts.host;
    switch (facts.link) {
    case StatusFacts::Link::Connecting:
        return u8"主机：正在连接" + host;
    case StatusFacts::Link::Connected:
        return u8"主机：已连接" + host;
    case StatusFacts::Link::LostReconnecting:
        return u8"主机：连接断开，正在重连" + host;
    case StatusFacts::Link::NotConnected:
        break;
    }
    return u8"主机：未连接" + host;
}

std::string LinkText(const StatusFacts &facts)
{
    return facts.linkUnsteady ? LiveLinkText(facts) + u8"（不稳定，连上即断）" : LiveLinkText(facts);
}

std::string LastPostText(const StatusFacts::Post &post)
{
    if (!post.made)
        return u8"最近报送：无";
    const std::string when = FormatLocalTime(post.when, "%H:%M:%S");
    if (post.delivered)
        return u8"最近报送：" + when + u8" 成功 HTTP " + std::to_string(post.httpStatus);
    // A post that was answered but refused reads well here too, since the board fills `failure`
    // with the HTTP status in that case.
    return u8"最近报送：" + when + u8" 失败 " + post.failure;
}

std::string RetriesText(const StatusFacts::Retries &retries)
{
    std::string text = u8"待重发报警 " + std::to_string(retries.waiting) + u8" 条";
    if (!retries.lastRetry.empty())
        text += u8"，最近重发：" + retries.lastRetry;
    return text;
}

} // namespace

std::string StatusLineText(const StatusFacts &facts)
{
    // The sum starts with a std::string, so the literals are appended to it. With 12 messages, 3
    // alarms forwarded and 1 failed, the middle reads "收到消息 12 条  |  报警已转发 3 条，失败 1 条".
    return LinkText(facts) + kSeparator + u8"收到消息 " + std::to_string(facts.messagesReceived) + u8" 条" +
           kSeparator + u8"报警已转发 " + std::to_string(facts.alarmsForwarded) + u8" 条，失败 " +
           std::to_string(facts.alarmsFailed) + u8" 条" + kSeparator + LastPostText(facts.lastPost) +
           (facts.retries.on ? kSeparator + RetriesText(facts.retries) : std::string());
}

std::string StatusNotesText(const StatusFacts &facts)
{
    std::string notes;
    const auto add = [&notes](const std::string &note) {
        // The separator goes before each note except the first, so the text neither starts nor
        // ends with one.
        if (!notes.empty())
            notes += kSeparator;
        notes += note;
    };
    if (facts.xmlFormat)
        add(u8"已选 XML格式：报警不会转发（转发只读 JSON 格式），要转发请选 json格式");
    if (!facts.certificateProblem.empty())
        add(u8"证书问题：" + facts.certificateProblem);
    if (!facts.retries.problem.empty())
        add(u8"失败的报警无法保存待重发：" + facts.retries.problem);
    // The key is the kind of file; the value already names the file and the reason, so only that
    // is shown.
    for (const auto &kindAndProblem : facts.writeProblems)
        add(u8"无法写入 " + kindAndProblem.second + u8"，恢复写入前的内容会丢失");
    for (const std::string &problem : facts.configProblems)
        add(u8"配置问题：" + problem);
    return notes;
}

std::string StatusSummaryText(const StatusFacts &facts)
{
    const std::string notes = StatusNotesText(facts);
    return notes.empty() ? StatusLineText(facts) : StatusLineText(facts) + kSeparator + notes;
}

} // namespace movra
