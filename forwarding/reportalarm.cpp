// One POST per forwarded alarm: form field key holding the alarm's JSON in UTF-8,
// the service's answer kept in the day's response file when that can be opened.
#include "forwarding/reportalarm.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "forwarding/curllibrary.h"
#include "forwarding/outbox.h"
#include "forwarding/postbody.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "logging/writetrouble.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

namespace {

// An answer that cannot be kept is read and dropped, so the transfer still completes.
std::size_t DiscardResponse(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

} // namespace

void ReportPostResult(StatusBoard &status, const CurlLibrary &lib, CURL *curl, CURLcode result)
{
    if (result != CURLE_OK) {
        status.PostFailed(lib.easy_strerror(result));
        return;
    }
    long httpStatus = 0;
    lib.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
    status.PostAnswered(httpStatus);
}

std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

void CMovraClientDemoDlg::NotPostedAtStop(const std::string &json, const std::string &id)
{
    if (m_outbox && m_outbox->AfterFirstTry(FormBody(json), "the program is stopping", id)) {
        LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: kept for retry after the next start");
        return;
    }
    LogLine(m_dataLog, m_dataWriter, "stopping: no time left to post: not forwarded");
    std::fprintf(stderr, "%s: stopping: no time left to post: not forwarded: %s\n", program_invocation_short_name,
                 json.c_str());
    std::fflush(stderr);
}

void CMovraClientDemoDlg::ReportAlarm(const char *json)
{
    if (!json)
        json = "";
    // With retries on, the first post already names the alarm by the id its retries
    // will carry: a service that took it but answered too late can drop the repeat.
    const std::string id = m_outbox ? m_outbox->NewId() : std::string();
    if (Stopping() && !TimeLeftToPost()) {
        NotPostedAtStop(json, id);
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        return;
    }
    // Reported like a failed transfer, for every alarm that cannot be posted.
    const auto cannotPost = [&](const std::string &whyNot) {
        LogLine(m_dataLog, m_dataWriter, "curl_easy_perform() failed: ");
        LogLine(m_dataLog, m_dataWriter, whyNot);
        m_status.PostFailed(whyNot);
        if (m_outbox)
            m_outbox->AfterFirstTry(FormBody(json), whyNot, id);
    };
    std::string whyNot;
    const CurlLibrary *lib = CurlLibraryForPosts(whyNot);
    if (!lib) {
        cannotPost(whyNot);
        LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
        return;
    }
    // libcurl is set up and torn down around every post; nothing is kept between posts.
    lib->global_init(CURL_GLOBAL_ALL);
    CURL *curl = lib->easy_init();
    if (!curl)
        cannotPost("cannot create a transfer (curl_easy_init failed)");
    if (curl) {
        curl_slist *headers = lib->slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        if (!id.empty())
            headers = lib->slist_append(headers, (std::string(kAlarmIdHeader) + ": " + id).c_str());
        lib->easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
        const std::string url = m_strUrl.c_str();
        lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The service is an HTTP one: any other scheme in the configured URL (file:,
        // gopher:, ...) or in a redirect fails as "Unsupported protocol".
        lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        lib->easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        lib->easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        const std::string data = FormBody(json);
        lib->easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
        // Kept on purpose: the file is named "respone_", as the tools that collect it expect.
        const std::string pagefilename = "respone_" + DayStamp(Now()) + ".txt";
        lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteResponse);

        // The response file records the service's answer; it is no condition for
        // sending the alarm. Failing to open it is said once per episode on standard
        // error, like a log file that cannot be written.
        WriteTrouble &trouble = WriteTrouble::For("respone_", ".txt", "answer");
        FILE *pagefile = std::fopen(pagefilename.c_str(), "wb");
        if (pagefile) {
            lib->easy_setopt(curl, CURLOPT_WRITEDATA, pagefile);
        } else {
            trouble.Failed(pagefilename, errno, 1);
            lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponse);
        }
        m_handling.Progressed();
        const CURLcode result = lib->easy_perform(curl); // at most 3 s
        m_handling.Progressed();
        if (result != CURLE_OK) {
            LogLine(m_dataLog, m_dataWriter, "curl_easy_perform() failed: ");
            LogLine(m_dataLog, m_dataWriter, lib->easy_strerror(result));
        }
        long status = 0;
        lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (pagefile) {
            // A short write (full disk) already shows in the data log as a failed transfer.
            if (!std::ferror(pagefile))
                trouble.Succeeded(pagefilename);
            std::fclose(pagefile);
        }
        ReportPostResult(m_status, *lib, curl, result);
        if (m_outbox) // with retries on, an undelivered body waits there
            m_outbox->AfterFirstTry(data, PostFailure(result, status), id);
        lib->slist_free_all(headers);
        lib->easy_cleanup(curl);
    }
    lib->global_cleanup();
    LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
}

} // namespace movra
