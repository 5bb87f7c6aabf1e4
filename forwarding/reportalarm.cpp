// One POST per forwarded alarm: form field key holding the alarm's JSON in UTF-8,
// the service's answer kept in the day's response file when that can be opened.
#include "forwarding/reportalarm.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "forwarding/curllibrary.h"
#include "forwarding/jsonptr.h"
#include "forwarding/custody.h"
#include "forwarding/outbox.h"
#include "forwarding/poster.h"
#include "forwarding/postbody.h"
#include "logging/daystamp.h"
#include "logging/journalline.h"
#include "logging/logline.h"
#include "logging/rewrittenfile.h"
#include "logging/writetrouble.h"
#include "forwarding/alarmchain.h"

namespace movra {

namespace {

// An answer that cannot be kept is read and dropped, so the transfer still completes.
std::size_t DiscardResponse(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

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

std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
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

std::string FirstPost::Failure() const
{
    if (!answered)
        return error;
    return httpStatus >= 200 && httpStatus <= 299 ? std::string() : "HTTP " + std::to_string(httpStatus);
}

namespace {

struct AbortWatch {
    const std::atomic<bool> *abort;
};

// libcurl asks at least once a second, also while it waits for the answer.
int AbortWhenAsked(void *watch, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const std::atomic<bool> *abort = static_cast<AbortWatch *>(watch)->abort;
    return abort && abort->load() ? 1 : 0;
}

} // namespace

FirstPost PostFirstTry(const PostTarget &target, const std::string &body, const std::string &id,
                       const std::atomic<bool> *abort, HandlingWatch *progress)
{
    FirstPost post;
    const CurlLibrary *lib = CurlLibraryForPosts(post.error);
    if (!lib)
        return post;
    // libcurl is set up and torn down around every post; nothing is kept between posts.
    lib->global_init(CURL_GLOBAL_ALL);
    CURL *curl = lib->easy_init();
    if (!curl) {
        post.error = "cannot create a transfer (curl_easy_init failed)";
        lib->global_cleanup();
        return post;
    }
    curl_slist *headers = lib->slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
    if (!id.empty())
        headers = lib->slist_append(headers, (std::string(kAlarmIdHeader) + ": " + id).c_str());
    headers = AppendAuthorization(*lib, headers, target);
    lib->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
    lib->easy_setopt(curl, CURLOPT_URL, target.url.c_str());
    // The service is an HTTP one: any other scheme in the configured URL (file:,
    // gopher:, ...) or in a redirect fails as "Unsupported protocol".
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    lib->easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
    lib->easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    AbortWatch watch{abort};
    if (abort) {
        lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
        lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
        lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }
    char errorBuffer[CURL_ERROR_SIZE] = "";
    SetTlsOptions(*lib, curl, target, errorBuffer);
    // Kept on purpose: the file is named "respone_", as the tools that collect it expect.
    const std::string pagefilename = "respone_" + DayStamp(Now()) + ".txt";
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteResponse);

    // The response file records the service's answer; it is no condition for
    // sending the alarm. Failing to open it is said once per episode on standard
    // error, like a log file that cannot be written.
    WriteTrouble &trouble = WriteTrouble::For("respone_", ".txt", "answer");
    // Rewritten in place, not emptied at the start: see OpenRewrittenFile.
    FILE *pagefile = OpenRewrittenFile(pagefilename);
    if (pagefile) {
        lib->easy_setopt(curl, CURLOPT_WRITEDATA, pagefile);
    } else {
        trouble.Failed(pagefilename, errno, 1);
        lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponse);
    }
    if (progress)
        progress->Progressed();
    const auto started = std::chrono::steady_clock::now();
    const CURLcode result = lib->easy_perform(curl); // at most 3 s
    post.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (progress)
        progress->Progressed();
    if (result == CURLE_OK) {
        post.answered = true;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &post.httpStatus);
    } else {
        post.error = lib->easy_strerror(result);
        post.certificateProblem = CertificateProblem(*lib, curl, result, target, errorBuffer);
        post.abandoned = result == CURLE_ABORTED_BY_CALLBACK && abort && abort->load();
    }
    if (pagefile) {
        // A short write (full disk) already shows in the data log as a failed
        // transfer; a file that cannot be cut to its answer is said like one that
        // cannot be opened.
        const bool shortWrite = std::ferror(pagefile) != 0;
        const int error = FinishRewrittenFile(pagefile);
        if (error == 0)
            trouble.Succeeded(pagefilename);
        else if (!shortWrite)
            trouble.Failed(pagefilename, error, 1);
    }
    lib->slist_free_all(headers);
    lib->easy_cleanup(curl);
    lib->global_cleanup();
    return post;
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
