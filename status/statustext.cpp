/*
 * Turns one StatusFacts snapshot into Chinese UTF-8 text, either a line of running facts or a list
 * of notes. The public functions differ mainly in the Wording they pass down: the default one
 * keeps failure reasons as they came and leaves out elapsed times, while the window's translates
 * reasons and measures times against its clock. Two predicates repeat the conditions under which
 * the line shows trouble or a growing time, so they have to change together with the text
 * builders. Nothing is stored between calls.
 */
#include "status/statustext.h"

#include "logging/daystamp.h"
#include "status/reasonwords.h"

namespace movra {

namespace {

// A u8 literal fits const char * only before C++20, where its type becomes char8_t.
constexpr const char *kSeparator = u8"  |  ";

// How the facts are worded: plain for systemd's status line, or for the window.
struct Wording {
    bool window = false;
    std::time_t now = 0; // the window's clock, for the elapsed times

    std::string Reason(const std::string &reason) const { return window ? ReasonInChinese(reason) : reason; }
    std::string Since(std::time_t since) const
    {
        // A start later than the clock gives a negative span, which ElapsedText turns into 0
        // seconds.
        return ElapsedText(static_cast<long long>(now) - static_cast<long long>(since));
    }
};

// A linkSince of 0 means no start time is known; without this check the elapsed time would be
// counted from the epoch.
bool LinkIsLost(const StatusFacts &facts)
{
    return facts.link == StatusFacts::Link::LostReconnecting && facts.linkSince != 0;
}

bool AlarmsWait(const StatusFacts &facts)
{
    return facts.retries.on && facts.retries.waiting > 0;
}

std::string LiveLinkText(const StatusFacts &facts)
{
    const std::string host = facts.host.empty() ? std::string() : " " + facts.host;
    switch (facts.link) {
    case StatusFacts::Link::Connecting:
        return u8"主机：正在连接" + host;
    case StatusFacts::Link::Connected:
        return u8"主机：已连接" + host;
    case StatusFacts::Link::LostReconnecting:
        return u8"主机：连接断开，正在重连" + host;
    // Leaves the switch for the return below, which also covers a value outside the enum.
    case StatusFacts::Link::NotConnected:
        break;
    }
    return u8"主机：未连接" + host;
}

std::string LinkText(const StatusFacts &facts, const Wording &wording)
{
    std::string text = facts.linkUnsteady ? LiveLinkText(facts) + u8"（不稳定，连上即断）" : LiveLinkText(facts);
    if (wording.window && LinkIsLost(facts))
        text += u8"，已断开 " + wording.Since(facts.linkSince);
    return text;
}

std::string LastPostText(const StatusFacts::Post &post, const Wording &wording)
{
    if (!post.made)
        return u8"最近报送：无";
    const std::string when = FormatLocalTime(post.when, "%H:%M:%S");
    if (post.delivered)
        return u8"最近报送：" + when + u8" 成功 HTTP " + std::to_string(post.httpStatus);
    return u8"最近报送：" + when + u8" 失败 " + wording.Reason(post.failure);
}

std::string RetriesText(const StatusFacts::Retries &retries, const Wording &wording)
{
    std::string text = u8"待重发报警 " + std::to_string(retries.waiting) + u8" 条";
    // With oldestKept at 0 the count still appears, just without a waiting time.
    if (wording.window && retries.waiting > 0 && retries.oldestKept != 0)
        text += u8"（最早一条已等 " + wording.Since(retries.oldestKept) + u8"）";
    if (!retries.lastRetry.empty())
        text += u8"，最近重发：" + wording.Reason(retries.lastRetry);
    return text;
}

std::string LineText(const StatusFacts &facts, const Wording &wording)
{
    return LinkText(facts, wording) + kSeparator + u8"收到消息 " + std::to_string(facts.messagesReceived) + u8" 条" +
           kSeparator + u8"报警已转发 " + std::to_string(facts.alarmsForwarded) + u8" 条，失败 " +
           std::to_string(facts.alarmsFailed) + u8" 条" + kSeparator + LastPostText(facts.lastPost, wording) +
           (facts.retries.on ? kSeparator + RetriesText(facts.retries, wording) : std::string());
}

std::string NotesText(const StatusFacts &facts, const Wording &wording)
{
    std::string notes;
    // Puts the separator only between notes, so the result stays empty when there are none;
    // StatusSummaryText relies on that.
    const auto add = [&notes](const std::string &note) {
        if (!notes.empty())
            notes += kSeparator;
        notes += note;
    };
    if (facts.xmlFormat)
        add(u8"已选 XML格式：报警不会转发（转发只读 JSON 格式），要转发请选 json格式");
    if (!facts.certificateProblem.empty())
        add(u8"证书问题：" + facts.certificateProblem);
    if (!facts.retries.problem.empty())
        add(u8"失败的报警无法保存待重发：" + wording.Reason(facts.retries.problem));
    for (const auto &kindAndProblem : facts.writeProblems)
        add(u8"无法写入 " + wording.Reason(kindAndProblem.second) + u8"，恢复写入前的内容会丢失");
    for (const std::string &problem : facts.configProblems)
        add(u8"配置问题：" + problem);
    return notes;
}

} // namespace

std::string StatusLineText(const StatusFacts &facts)
{
    return LineText(facts, Wording());
}

std::string StatusNotesText(const StatusFacts &facts)
{
    return NotesText(facts, Wording());
}

std::string StatusSummaryText(const StatusFacts &facts)
{
    const std::string notes = StatusNotesText(facts);
    return notes.empty() ? StatusLineText(facts) : StatusLineText(facts) + kSeparator + notes;
}

std::string WindowLineText(const StatusFacts &facts, std::time_t now)
{
    std::string text = LineText(facts, Wording{true, now});
    for (const std::string *said : {&facts.armingResult, &facts.listEmptied})
        if (!said->empty())
            text += kSeparator + *said;
    return text;
}

std::string WindowNotesText(const StatusFacts &facts)
{
    // The zero clock does no harm because NotesText words reasons but never calls Since.
    return NotesText(facts, Wording{true, 0});
}

bool LineShowsTrouble(const StatusFacts &facts)
{
    // An unconnected link with linkSince 0 is not trouble, whereas a lost link counts below even
    // without a start time.
    const bool notConnected = facts.link == StatusFacts::Link::NotConnected && facts.linkSince != 0;
    return facts.link == StatusFacts::Link::LostReconnecting || notConnected || AlarmsWait(facts);
}

bool LineShowsElapsedTime(const StatusFacts &facts)
{
    // Mirrors the conditions in LinkText and RetriesText; AlarmsWait also requires retries to be
    // on, since LineText drops that part otherwise.
    return LinkIsLost(facts) || (AlarmsWait(facts) && facts.retries.oldestKept != 0);
}

std::string ElapsedText(long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    const long long hours = seconds / 3600;
    // For 7384 seconds: 2 hours, remainder 184, so 3 minutes, and 7384 % 60 leaves 4 seconds.
    // Hours never roll over into days, so 90000 seconds reads as 25 hours.
    const long long minutes = seconds % 3600 / 60;
    const std::string secondsText = std::to_string(seconds % 60) + u8" 秒";
    if (hours > 0)
        return std::to_string(hours) + u8" 小时 " + std::to_string(minutes) + u8" 分 " + secondsText;
    if (minutes > 0)
        return std::to_string(minutes) + u8" 分 " + secondsText;
    return secondsText;
}

} // namespace movra
