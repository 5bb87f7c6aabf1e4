// One POST per forwarded alarm: form field key holding the alarm's JSON in UTF-8,
// the service's answer kept in the day's response file when that can be opened.
#include "forwarding/reportalarm.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include <curl/curl.h>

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

void ReportPostResult(StatusBoard &status, CURL *curl, CURLcode result)
{
    if (result != CURLE_OK) {
        status.PostFailed(curl_easy_strerror(result));
        return;
    }
    long httpStatus = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &httpStatus);
    status.PostAnswered(httpStatus);
}

std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

void CMovraClientDemoDlg::ReportAlarm(const char *json)
{
    // libcurl is set up and torn down around every post; nothing is kept between posts.
    curl_global_init(CURL_GLOBAL_ALL);
    if (CURL *curl = curl_easy_init()) {
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
        const std::string url = m_strUrl.c_str();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // The service is an HTTP one: any other scheme in the configured URL (file:,
        // gopher:, ...) or in a redirect fails as "Unsupported protocol".
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        const std::string data = FormBody(json ? json : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
        // Kept on purpose: the file is named "respone_", as the tools that collect it expect.
        const std::string pagefilename = "respone_" + DayStamp(Now()) + ".txt";
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteResponse);

        // The response file records the service's answer; it is no condition for
        // sending the alarm. Failing to open it is said once per episode on standard
        // error, like a log file that cannot be written.
        WriteTrouble &trouble = WriteTrouble::For("respone_", ".txt", "answer");
        FILE *pagefile = std::fopen(pagefilename.c_str(), "wb");
        if (pagefile) {
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, pagefile);
        } else {
            trouble.Failed(pagefilename, errno, 1);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardResponse);
        }
        const CURLcode result = curl_easy_perform(curl);
        if (result != CURLE_OK) {
            LogLine(m_dataLog, m_dataWriter, "curl_easy_perform() failed: ");
            LogLine(m_dataLog, m_dataWriter, curl_easy_strerror(result));
        }
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (pagefile) {
            // A short write (full disk) already shows in the data log as a failed transfer.
            if (!std::ferror(pagefile))
                trouble.Succeeded(pagefilename);
            std::fclose(pagefile);
        }
        ReportPostResult(m_status, curl, result);
        if (m_outbox) // with retries on, an undelivered body waits there
            m_outbox->AfterFirstTry(data, PostFailure(result, status));
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();
    LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
}

} // namespace movra
