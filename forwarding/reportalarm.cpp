// One POST per forwarded alarm, form field key holding the alarm's JSON in UTF-8: what
// the data log, the status and the outbox learn from it. The request itself is built
// and made by forwarding/http/post.cpp.
#include "forwarding/reportalarm.h"

#include <cerrno>
#include <chrono>
#include <random>
#include <string>

#include "platform/jsonptr.h"
#include "forwarding/custody/custody.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/poster.h"
#include "forwarding/postbody.h"
#include "logging/daystamp.h"
#include "logging/journalline.h"
#include "logging/logline.h"
#include "forwarding/alarmchain.h"

namespace movra {

namespace {

// A member as the journal names the alarm: a string as it is, a number in digits.
std::string MemberWords(const cJSON *alarm, const char *key)
{
    const cJSON *item = alarm ? cJSON_GetObjectItem(alarm, key) : nullptr;
    if (cJSON_IsString(item) && item->valuestring)
        return item->valuestring;
    if (cJSON_IsNumber(item))
        return std::to_string(item->valueint);
    return std::string();
}

} // namespace

PostReport DescribePostedAlarm(const std::string &json, const std::string &id)
{
    PostReport report;
    const JsonPtr alarm(cJSON_Parse(json.c_str()));
    report.area = MemberWords(alarm.get(), "partcode");
    report.zone = MemberWords(alarm.get(), "guardcode");
    report.event = MemberWords(alarm.get(), "eventname");
    report.connect = MemberWords(alarm.get(), "connect");
    report.id = id;
    return report;
}

void AlarmChain::NotPostedAtStop(const std::string &json, const std::string &id, const MessageOrigin &receipt)
{
    if (m_outbox && m_outbox->AfterFirstTry(FormBody(json), "the program is stopping", id)) {
        LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: kept for retry after the next start");
        Settle(receipt);
        return;
    }
    if (receipt.known) {
        // Not acknowledged: its host keeps it and sends it again to the next start.
        LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: the host sends it again to the next start");
        WriteJournal(JournalPriority::Warning,
                     std::string(program_invocation_short_name) +
                         ": stopping: no time left to post: not acknowledged, the host sends it again to the next start: " +
                         json);
        return;
    }
    LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: not forwarded");
    WriteJournal(JournalPriority::Error, std::string(program_invocation_short_name) +
                                             ": stopping: no time left to post: not forwarded: " + json);
}

bool AlarmChain::RecordFirstPost(const FirstPost &post, const std::string &json, const std::string &body,
                                 const std::string &id, const std::string &stillHeld)
{
    if (!post.answered) {
        LogLine(m_dataLog, m_dataWriter, "curl_easy_perform() failed: ");
        LogLine(m_dataLog, m_dataWriter, post.error);
    }
    const std::string failure = post.Failure();
    bool leftCustody = failure.empty();
    if (m_outbox) // with retries on, an undelivered body waits there
        leftCustody = m_outbox->AfterFirstTry(body, failure, id, stillHeld);
    PostReport report = DescribePostedAlarm(json, id);
    report.httpStatus = post.answered ? post.httpStatus : 0;
    report.failure = post.answered ? std::string() : post.error;
    report.keptForRetry = !failure.empty() && leftCustody;
    report.seconds = post.seconds;
    m_status.PostFinished(report);
    if (!post.answered && !post.certificateProblem.empty())
        m_status.CertificateProblem(post.certificateProblem);
    else if (post.answered)
        m_status.CertificateProblem(std::string()); // the service was reached: certificates are fine
    return leftCustody;
}

namespace {

// The wait before an alarm neither taken nor kept is posted again while the program runs.
std::chrono::milliseconds TryAgainIn(int failures)
{
    thread_local std::minstd_rand random(std::random_device{}());
    return RetryDelay(failures, std::uniform_real_distribution<double>(0.0, 1.0)(random));
}

std::string TryAgainWords(bool inCustody, std::chrono::milliseconds delay)
{
    return std::string(inCustody ? "it stays in custody" : "its host keeps it") + " and is posted again in " +
           std::to_string((delay.count() + 999) / 1000) + " s";
}

} // namespace

void AlarmChain::PostFinished(const Poster::Job &job, const std::string &body, const FirstPost &post)
{
    bool leftCustody = false;
    const bool inCustody = m_custody && !job.receipt.known;
    const std::chrono::milliseconds again = TryAgainIn(job.failures + 1);
    DealExclusively([&] {
        const std::time_t when = Now();
        m_dataLog.Open("data_", ".log", when);
        LogLine(m_dataLog, m_dataWriter, TimeLine(when));
        LogLine(m_dataLog, m_dataWriter, "post of alarm " + job.id);
        leftCustody = RecordFirstPost(post, job.json, body, job.id, TryAgainWords(inCustody, again));
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        m_dataLog.Close();
    });
    if (leftCustody) {
        if (m_custody)
            m_custody->Done(job.id);
        Settle(job.receipt);
        return;
    }
    // Neither taken nor kept (the outbox could not be written): tried again while the
    // program runs; until then it stays in custody, or with its host.
    Poster::Job next = job;
    ++next.failures;
    m_poster->PostLater(std::move(next), again);
}

void AlarmChain::ReportAlarm(const char *json)
{
    ReportAlarm(json, std::string());
}

void AlarmChain::ReportAlarm(const char *json, const std::string &custodyId, const MessageOrigin &receipt)
{
    if (!json)
        json = "";
    if (m_custody && m_poster && !custodyId.empty()) {
        // In custody the alarm is on disk: the post goes to the forwarding thread, so
        // the library's thread never waits on the service. Its lines come in a block
        // of their own once it is done.
        LogLine(m_dataLog, m_dataWriter, "queued for posting as alarm " + custodyId);
        m_poster->Post({custodyId, json, MessageOrigin(), 0});
        return;
    }
    // With retries on, the first post already names the alarm by the id its retries
    // will carry: a service that took it but answered too late can drop the repeat.
    std::string id = custodyId;
    if (id.empty() && m_outbox) {
        id = Custody::IdFor(receipt);
        if (id.empty())
            id = m_outbox->NewId();
    }
    if (Stopping() && !TimeLeftToPost()) {
        NotPostedAtStop(json, id, receipt);
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        return;
    }
    const std::string body = FormBody(json);
    m_postsUnderway.fetch_add(1, std::memory_order_relaxed);
    const FirstPost post = PostFirstTry(Target(), body, id, nullptr, &m_handling);
    m_postsUnderway.fetch_sub(1, std::memory_order_relaxed);
    // With retries on, an alarm neither taken nor kept in the outbox is tried again
    // while the program runs (the forwarding thread), and its host hears of it only
    // once it is; without the forwarding thread its host sends it again after the
    // next start.
    const std::chrono::milliseconds again = TryAgainIn(1);
    const std::string stillHeld = !receipt.known ? std::string()
                                  : m_poster     ? TryAgainWords(false, again)
                                                 : "its host keeps it and sends it again after the next start";
    const bool leftHands = RecordFirstPost(post, json, body, id, stillHeld);
    LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
    // Without retries a failed post is done with, as every post is.
    if (!m_outbox || leftHands)
        Settle(receipt);
    else if (m_poster && receipt.known)
        m_poster->PostLater({id, json, receipt, 1}, again);
}

} // namespace movra
