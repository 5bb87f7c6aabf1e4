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

void AlarmChain::NotPostedAtStop(const PostJob &job)
{
    if (m_outbox && m_outbox->AfterFirstTry(FormBody(job.json), "the program is stopping", job.id)) {
        LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: kept for retry after the next start");
        Settle(job.receipt);
        return;
    }
    if (job.receipt.known) {
        // Not acknowledged: its host keeps it and sends it again to the next start.
        LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: the host sends it again to the next start");
        WriteJournal(JournalPriority::Warning,
                     std::string(program_invocation_short_name) +
                         ": stopping: no time left to post: not acknowledged, the host sends it again to the next start: " +
                         job.json);
        return;
    }
    LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: not forwarded");
    WriteJournal(JournalPriority::Error, std::string(program_invocation_short_name) +
                                             ": stopping: no time left to post: not forwarded: " + job.json);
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

} // namespace

// Where an alarm neither taken by the service nor kept in the outbox still is (the
// outbox's line says it): in custody or with its host, posted again after `again`
// while the forwarding thread runs, else after the next start.
std::string AlarmChain::StillHeldWords(const PostJob &job, std::chrono::milliseconds again) const
{
    if (!job.inCustody && !job.receipt.known)
        return std::string();
    if (!m_poster)
        return "its host keeps it and sends it again after the next start";
    return std::string(job.inCustody ? "it stays in custody" : "its host keeps it") + " and is posted again in " +
           std::to_string((again.count() + 999) / 1000) + " s";
}

void AlarmChain::ReportAlarm(const char *json)
{
    ReportAlarm(json, std::string());
}

// Every alarm's post, in both modes: one job, one posting step. The mode only says
// where the step runs: an alarm on disk in custody goes to the forwarding thread (its
// host heard of it already), its lines in a data-log block of their own; any other
// alarm is posted here while the handling waits, so its lines stay in this block, in
// their order.
void AlarmChain::ReportAlarm(const char *json, const std::string &custodyId, const MessageOrigin &receipt)
{
    PostJob job;
    job.json = json ? json : "";
    job.inCustody = !custodyId.empty() && m_custody;
    job.receipt = receipt;
    // With retries on, the first post already names the alarm by the id its retries
    // will carry: a service that took it but answered too late can drop the repeat.
    job.id = custodyId;
    if (job.id.empty() && m_outbox) {
        job.id = Custody::IdFor(receipt);
        if (job.id.empty())
            job.id = m_outbox->NewId();
    }
    if (job.inCustody && m_poster) {
        LogLine(m_dataLog, m_dataWriter, "queued for posting as alarm " + job.id);
        m_poster->Post(std::move(job));
        return;
    }
    if (Stopping() && !TimeLeftToPost()) {
        NotPostedAtStop(job);
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        return;
    }
    m_postsUnderway.fetch_add(1, std::memory_order_relaxed);
    PostOne(job, nullptr);
    m_postsUnderway.fetch_sub(1, std::memory_order_relaxed);
}

// The posting step: the post, its data-log lines, the status and the outbox; then the
// alarm leaves custody (or its host hears of it) once it was taken or kept, or, with
// retries, it is tried again while the program runs. On the forwarding thread
// (`abort` given) the alarm is made durable first and its lines come in a block of
// their own, under the message lock; here they go on the block in hand.
bool AlarmChain::PostOne(const PostJob &job, const std::atomic<bool> *abort)
{
    const bool ownBlock = abort != nullptr;
    if (job.inCustody && ownBlock)
        m_custody->MakeDurable(); // on disk before it may reach the service
    const std::string body = FormBody(job.json);
    const FirstPost post = PostFirstTry(Target(), body, job.id, abort, ownBlock ? nullptr : &m_handling);
    if (post.abandoned)
        return false;
    const std::chrono::milliseconds again = TryAgainIn(job.failures + 1);
    bool leftHands = false;
    const auto lines = [&] {
        if (ownBlock) {
            OpenBlock();
            LogLine(m_dataLog, m_dataWriter, "post of alarm " + job.id);
        }
        leftHands = RecordFirstPost(post, job.json, body, job.id, StillHeldWords(job, again));
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        if (ownBlock)
            m_dataLog.Close();
    };
    if (ownBlock)
        DealExclusively(lines);
    else
        lines();
    // Without retries a failed post is done with, as every post is.
    if (leftHands || !m_outbox) {
        if (job.inCustody)
            m_custody->Done(job.id);
        Settle(job.receipt);
    } else if (m_poster && (job.inCustody || job.receipt.known)) {
        // Neither taken nor kept (the outbox could not be written): tried again while
        // the program runs; until then it stays in custody, or with its host.
        PostJob next = job;
        ++next.failures;
        m_poster->PostLater(std::move(next), again);
    }
    return true;
}

} // namespace movra
