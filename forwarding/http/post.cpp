#include "forwarding/http/post.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "forwarding/handlingwatch.h"
#include "logging/daystamp.h"
#include "logging/rewrittenfile.h"
#include "logging/writetrouble.h"

namespace movra {

namespace {

using Clock = std::chrono::steady_clock;

// An answer that is not kept (a retry's, or one whose file cannot be opened) is read
// and dropped, so the transfer still completes.
std::size_t DiscardAnswer(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

// libcurl asks at least once a second, also while it waits for the answer.
int AbortWhenAsked(void *abort, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<const std::atomic<bool> *>(abort)->load() ? 1 : 0;
}

// One post's transfer with every option a post gets (see post.h), and the outcome
// read from it. The handle and the header list are released with it.
class PostRequest {
public:
    PostRequest(const CurlLibrary &lib, const PostTarget &target, const std::string &body, const std::string &id)
        : m_lib(lib), m_target(target), m_curl(lib.easy_init())
    {
        if (!m_curl)
            return;
        m_headers = lib.slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
        if (!id.empty())
            m_headers = lib.slist_append(m_headers, (std::string(kAlarmIdHeader) + ": " + id).c_str());
        m_headers = AppendAuthorization(lib, m_headers, target);
        lib.easy_setopt(m_curl, CURLOPT_CUSTOMREQUEST, "POST");
        lib.easy_setopt(m_curl, CURLOPT_URL, target.url.c_str());
        // The service is an HTTP one: any other scheme in the configured URL (file:,
        // gopher:, ...) or in a redirect fails as "Unsupported protocol".
        lib.easy_setopt(m_curl, CURLOPT_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(m_curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        lib.easy_setopt(m_curl, CURLOPT_HTTPHEADER, m_headers);
        lib.easy_setopt(m_curl, CURLOPT_TIMEOUT, 3L);
        lib.easy_setopt(m_curl, CURLOPT_POSTFIELDS, body.c_str());
        lib.easy_setopt(m_curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // Posts run on several threads: libcurl must not use signals for its timeouts.
        lib.easy_setopt(m_curl, CURLOPT_NOSIGNAL, 1L);
        SetTlsOptions(lib, m_curl, target, m_errorBuffer);
        lib.easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, DiscardAnswer);
    }
    ~PostRequest()
    {
        m_lib.slist_free_all(m_headers);
        if (m_curl)
            m_lib.easy_cleanup(m_curl);
    }
    PostRequest(const PostRequest &) = delete;
    PostRequest &operator=(const PostRequest &) = delete;

    // Null when libcurl could not create a transfer.
    CURL *Handle() const { return m_curl; }

    // The answer goes to `file` through WriteResponse instead of being dropped.
    void KeepAnswerIn(std::FILE *file)
    {
        m_lib.easy_setopt(m_curl, CURLOPT_WRITEFUNCTION, WriteResponse);
        m_lib.easy_setopt(m_curl, CURLOPT_WRITEDATA, file);
    }
    // A blocking transfer ends within a second of `abort` turning true.
    void StopWhen(const std::atomic<bool> *abort)
    {
        m_lib.easy_setopt(m_curl, CURLOPT_XFERINFOFUNCTION, AbortWhenAsked);
        m_lib.easy_setopt(m_curl, CURLOPT_XFERINFODATA, abort);
        m_lib.easy_setopt(m_curl, CURLOPT_NOPROGRESS, 0L);
    }
    // No connection or TLS session made before is used again.
    void OnNewConnection()
    {
        m_lib.easy_setopt(m_curl, CURLOPT_FRESH_CONNECT, 1L);
        m_lib.easy_setopt(m_curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    // What came of the transfer that ended with `result`.
    PostOutcome Outcome(CURLcode result, Clock::time_point started) const
    {
        PostOutcome outcome;
        outcome.seconds = std::chrono::duration<double>(Clock::now() - started).count();
        if (result == CURLE_OK) {
            outcome.answered = true;
            m_lib.easy_getinfo(m_curl, CURLINFO_RESPONSE_CODE, &outcome.httpStatus);
        } else {
            outcome.error = m_lib.easy_strerror(result);
            outcome.certificateProblem = CertificateProblem(m_lib, m_curl, result, m_target, m_errorBuffer);
        }
        return outcome;
    }

private:
    const CurlLibrary &m_lib;
    const PostTarget &m_target;
    CURL *const m_curl;
    curl_slist *m_headers = nullptr;
    char m_errorBuffer[CURL_ERROR_SIZE] = "";
};

constexpr const char kNoTransfer[] = "cannot create a transfer (curl_easy_init failed)";

} // namespace

std::string PostOutcome::Failure() const
{
    if (!answered)
        return error;
    return Delivered() ? std::string() : "HTTP " + std::to_string(httpStatus);
}

std::string PostOutcome::Words() const
{
    return answered ? "HTTP " + std::to_string(httpStatus) : error;
}

std::size_t WriteResponse(char *data, std::size_t size, std::size_t count, void *file)
{
    return std::fwrite(data, size, count, static_cast<FILE *>(file));
}

PostOutcome PostFirstTry(const PostTarget &target, const std::string &body, const std::string &id,
                         const std::atomic<bool> *abort, HandlingWatch *progress)
{
    PostOutcome post;
    const CurlLibrary *lib = CurlLibraryForPosts(post.error);
    if (!lib)
        return post;
    // libcurl is set up and torn down around every post; nothing is kept between posts.
    lib->global_init(CURL_GLOBAL_ALL);
    {
        PostRequest request(*lib, target, body, id);
        if (!request.Handle()) {
            post.error = kNoTransfer;
        } else {
            if (abort)
                request.StopWhen(abort);
            // Kept on purpose: the file is named "respone_", as the tools that collect it expect.
            const std::string pagefilename = "respone_" + DayStamp(Now()) + ".txt";
            // The response file records the service's answer; it is no condition for
            // sending the alarm. Failing to open it is said once per episode on
            // standard error, like a log file that cannot be written.
            WriteTrouble &trouble = WriteTrouble::For("respone_", ".txt", "answer");
            // Rewritten in place, not emptied at the start: see OpenRewrittenFile.
            FILE *pagefile = OpenRewrittenFile(pagefilename);
            if (pagefile)
                request.KeepAnswerIn(pagefile);
            else
                trouble.Failed(pagefilename, errno, 1);
            if (progress)
                progress->Progressed();
            const auto started = Clock::now();
            const CURLcode result = lib->easy_perform(request.Handle()); // at most 3 s
            post = request.Outcome(result, started);
            post.abandoned = result == CURLE_ABORTED_BY_CALLBACK && abort && abort->load();
            if (progress)
                progress->Progressed();
            if (pagefile) {
                // A short write (full disk) already shows in the data log as a failed
                // transfer; a file that cannot be cut to its answer is said like one
                // that cannot be opened.
                const bool shortWrite = std::ferror(pagefile) != 0;
                const int error = FinishRewrittenFile(pagefile);
                if (error == 0)
                    trouble.Succeeded(pagefilename);
                else if (!shortWrite)
                    trouble.Failed(pagefilename, error, 1);
            }
        }
    }
    lib->global_cleanup();
    return post;
}

RetryTransfers::RetryTransfers()
{
    m_curl = CurlLibraryForPosts(m_loadProblem);
    if (!m_curl)
        return;
    m_curl->global_init(CURL_GLOBAL_ALL);
    m_multi = m_curl->multi_init();
}

RetryTransfers::~RetryTransfers()
{
    if (!m_curl)
        return;
    m_curl->multi_cleanup(m_multi);
    m_curl->global_cleanup();
}

void RetryTransfers::Wake()
{
    if (m_multi)
        m_curl->multi_wakeup(m_multi);
}

PostOutcome RetryTransfers::Post(const PostTarget &target, const std::string &body, const std::string &id,
                                 const std::atomic<bool> &abort, bool newConnection)
{
    PostOutcome outcome;
    if (!m_multi) {
        outcome.error = m_loadProblem;
        return outcome;
    }
    const CurlLibrary &lib = *m_curl;
    PostRequest request(lib, target, body, id);
    if (!request.Handle()) {
        outcome.error = kNoTransfer;
        return outcome;
    }
    if (newConnection)
        request.OnNewConnection();

    // Run through the multi handle, so that Wake cuts a retry short instead of
    // waiting for its time limit.
    const auto started = Clock::now();
    CURLcode result = CURLE_OK;
    CURLMcode multiResult = lib.multi_add_handle(m_multi, request.Handle());
    int running = multiResult == CURLM_OK ? 1 : 0;
    while (running > 0 && !abort.load()) {
        multiResult = lib.multi_perform(m_multi, &running);
        if (multiResult != CURLM_OK)
            break;
        if (running > 0)
            multiResult = lib.multi_poll(m_multi, nullptr, 0, 1000, nullptr);
        if (multiResult != CURLM_OK)
            break;
    }
    const bool abandoned = running > 0 && abort.load();
    int left = 0;
    while (CURLMsg *message = lib.multi_info_read(m_multi, &left))
        if (message->msg == CURLMSG_DONE && message->easy_handle == request.Handle())
            result = message->data.result;
    if (abandoned)
        result = CURLE_ABORTED_BY_CALLBACK;
    if (multiResult == CURLM_OK) {
        outcome = request.Outcome(result, started);
    } else {
        outcome.error = lib.multi_strerror(multiResult);
    }
    outcome.abandoned = abandoned;
    lib.multi_remove_handle(m_multi, request.Handle());
    return outcome;
}

} // namespace movra
