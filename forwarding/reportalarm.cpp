// One POST per forwarded alarm: form field key holding the alarm's JSON in UTF-8,
// the service's answer kept in the day's response file.
#include "forwarding/reportalarm.h"

#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "forwarding/ansitoutf8.h"
#include "forwarding/outbox.h"
#include "logging/daystamp.h"
#include "logging/logline.h"
#include "shell/movraclientdemodlg.h"

namespace movra {

std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

void CMovraClientDemoDlg::ReportAlarm(const char *text)
{
    // libcurl is set up and torn down around every post; nothing is kept between posts.
    curl_global_init(CURL_GLOBAL_ALL);
    if (CURL *curl = curl_easy_init()) {
        curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "POST");
        const std::string url = m_strUrl.c_str();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 3L);
        // Not percent-encoded: the service reads the JSON after "key=" as it is.
        const std::string data = AnsiToUtf8(("key=" + std::string(text ? text : "")).c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, data.c_str());
        const std::string pagefilename = "respone_" + DayStamp(Now()) + ".txt";
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteResponse);

        // Without a response file nothing is sent.
        std::string failure = "not posted: the response file cannot be opened";
        if (FILE *pagefile = std::fopen(pagefilename.c_str(), "wb")) {
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, pagefile);
            const CURLcode result = curl_easy_perform(curl);
            if (result != CURLE_OK) {
                LogLine(m_dataLog, m_dataWriter, "curl_easy_perform() failed: ");
                LogLine(m_dataLog, m_dataWriter, curl_easy_strerror(result));
            }
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            failure = PostFailure(result, status);
            std::fclose(pagefile);
        }
        if (m_outbox)
            m_outbox->AfterFirstTry(data, failure); // with retries on, an undelivered body waits there
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    curl_global_cleanup();
    LogLine(m_dataLog, m_dataWriter, "报送报警数据end!");
}

} // namespace movra
