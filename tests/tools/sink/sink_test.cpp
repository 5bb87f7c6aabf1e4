// movra-sink, the HTTP service the demo and the end-to-end test post to.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "support/childprocess.h"
#include "support/tempdir.h"
#include "support/testpki.h"

using movratest::ChildProcess;
using namespace std::chrono_literals;

namespace {

std::string SinkPath()
{
    const char *bin = std::getenv("MOVRA_BIN_DIR");
    return std::string(bin ? bin : "bin") + "/movra-sink";
}

size_t Collect(char *data, size_t size, size_t count, void *answer)
{
    static_cast<std::string *>(answer)->append(data, size * count);
    return size * count;
}

struct Answer {
    CURLcode result = CURLE_OK;
    long status = 0;
    std::string body;
};

// `tls` (may be empty) sets the transfer's TLS options.
Answer PostForm(const std::string &url, const std::string &body, long timeoutSeconds = 10,
                const std::vector<std::string> &headerLines = {}, const std::function<void(CURL *)> &tls = {})
{
    Answer answer;
    CURL *curl = curl_easy_init();
    curl_slist *headers = nullptr;
    for (const std::string &line : headerLines)
        headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    if (tls)
        tls(curl);
    answer.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    return answer;
}

std::string UrlOf(const movratest::Endpoint &endpoint)
{
    return "http://" + endpoint.host + ":" + std::to_string(endpoint.port) + "/alarm";
}

// A sink of the test's own: started with its options, then stopped by a signal.
class Sink : public ::testing::Test {
protected:
    // Starts the sink and waits until it listens on loopback.
    void Start(const std::vector<std::string> &args)
    {
        ASSERT_TRUE(sink.Start(SinkPath(), args)) << sink.error();
        endpoint = movratest::WaitForListening(sink, 10s);
        ASSERT_TRUE(endpoint) << sink.Transcript();
    }

    std::string Url() const { return UrlOf(*endpoint); }

    // The signal ends the sink within 10 s, and it ends successfully.
    void ExpectStopsOn(int signal)
    {
        ASSERT_TRUE(sink.Signal(signal));
        const auto status = sink.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->Success());
    }

    ChildProcess sink;
    std::optional<movratest::Endpoint> endpoint;
};

TEST_F(Sink, AnswersAsToldAndKeepsEachBodyAsOneRecord)
{
    movratest::TempDir dir;
    const std::string out = dir.file("bodies.txt").string();
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0", "--status", "201", "--body", "stored", "--out", out}));
    EXPECT_EQ(endpoint->host, "127.0.0.1");

    const std::string first = u8R"(key={"partcode":"仓库","note":"a&b+c%d=e"})";
    const Answer a = PostForm(Url(), first);
    EXPECT_EQ(a.result, CURLE_OK);
    EXPECT_EQ(a.status, 201);
    EXPECT_EQ(a.body, "stored");
    EXPECT_EQ(PostForm(Url(), "key=2").status, 201);
    // Each record is on disk before its answer goes out.
    EXPECT_EQ(movratest::ReadFileBytes(out), first + "\nkey=2\n");

    ExpectStopsOn(SIGTERM);
}

// Any body the program can post is taken: the largest an outbox file may hold
// (64 MiB) and everything below it, a form body of 60 kB among them; one byte more
// is refused with 413 and not kept.
TEST_F(Sink, TakesEveryBodyUpToTheLargestTheProgramPosts)
{
    movratest::TempDir dir;
    const std::string out = dir.file("bodies.txt").string();
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0", "--out", out}));
    constexpr std::size_t kLargest = 64 * 1024 * 1024;
    struct Case {
        std::size_t size;
        long status;
    } cases[] = {{60 * 1000, 200}, {kLargest, 200}, {kLargest + 1, 413}};
    std::size_t kept = 0;
    for (const Case &c : cases) {
        const std::string body = "key=" + std::string(c.size - 4, 'x');
        const Answer answer = PostForm(Url(), body, 60, {"Content-Type: application/x-www-form-urlencoded"});
        EXPECT_EQ(answer.result, CURLE_OK) << c.size;
        EXPECT_EQ(answer.status, c.status) << c.size;
        if (c.status == 200)
            kept += body.size() + 1;
    }
    EXPECT_EQ(std::filesystem::file_size(out), kept);
    ExpectStopsOn(SIGTERM);
}

TEST_F(Sink, WritesRecordsToStandardOutputWithoutAFile)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0"}));

    const Answer a = PostForm(Url(), "key={}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(sink.ReadLine(10s), std::optional<std::string>("key={}"));

    ExpectStopsOn(SIGINT);
}

TEST_F(Sink, StopsAtOnceWhileAnAnswerIsDelayed)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0", "--delay-ms", "600000"}));

    Answer delayed;
    std::thread client([&] { delayed = PostForm(Url(), "key=slow", 60); });
    // The record comes out before the delay starts.
    EXPECT_EQ(sink.ReadLine(10s), std::optional<std::string>("key=slow"));
    ExpectStopsOn(SIGTERM);
    client.join();
}

// A service that fails and then comes back, with the header a receiver drops
// duplicates by put in front of each record.
TEST_F(Sink, FailsTheFirstRequestsAndRecordsTheAskedHeader)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0", "--fail-first", "2", "--header", "X-Movra-Alarm-Id"}));

    struct Case {
        std::vector<std::string> headers;
        long status;
        std::string answer;
        std::string record;
    };
    const Case cases[] = {
        {{}, 500, "failed", "\tkey=1"},
        {{"X-Movra-Alarm-Id: 20261215T101530.000001Z"}, 500, "failed", "20261215T101530.000001Z\tkey=1"},
        {{"x-movra-alarm-id: 20261215T101530.000001Z"}, 200, "ok", "20261215T101530.000001Z\tkey=1"},
        {{}, 200, "ok", "\tkey=1"},
    };
    for (const Case &c : cases) {
        const Answer a = PostForm(Url(), "key=1", 10, c.headers);
        EXPECT_EQ(a.status, c.status) << c.record;
        EXPECT_EQ(a.body, c.answer) << c.record;
        EXPECT_EQ(sink.ReadLine(10s), std::optional<std::string>(c.record));
    }
    ExpectStopsOn(SIGTERM);
}

TEST_F(Sink, RefusesUnknownOptions)
{
    ASSERT_TRUE(sink.Start(SinkPath(), {"--colour", "blue"}, {"", {}, true, true})) << sink.error();
    const auto status = sink.Wait(10s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 2);
}

// Each mistake is named on the first line, with status 2 for the command line and 1
// for a port or file the sink cannot have.
TEST_F(Sink, SaysWhatIsWrongAndEndsWithItsStatus)
{
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0"})); // holds a port the rows below cannot take
    const std::string taken = std::to_string(endpoint->port);
    movratest::TempDir dir;
    const std::string noFolder = dir.file("none").string() + "/bodies.txt";
    struct Case {
        std::vector<std::string> args;
        std::string said;
        int status;
    } cases[] = {
        {{"--bogus"}, "movra-sink: unknown option --bogus", 2},
        {{"--port", "0", "--bogus", "1"}, "movra-sink: unknown option --bogus", 2},
        {{"8080"}, "movra-sink: unknown option 8080", 2},
        {{"--port"}, "movra-sink: --port needs a value", 2},
        {{"--port", "65536"}, "movra-sink: bad value for --port: 65536", 2},
        {{"--status", "99"}, "movra-sink: bad value for --status: 99", 2},
        {{"--fail-first", "-1"}, "movra-sink: bad value for --fail-first: -1", 2},
        {{"--port", taken}, "movra-sink: cannot listen on 127.0.0.1:" + taken, 1},
        {{"--out", noFolder}, "movra-sink: cannot open " + noFolder + ": No such file or directory", 1},
    };
    for (const Case &c : cases) {
        ChildProcess other;
        ASSERT_TRUE(other.Start(SinkPath(), c.args, {"", {}, true, true})) << other.error();
        EXPECT_EQ(other.ReadLine(10s), std::optional<std::string>(c.said));
        const auto status = other.Wait(10s);
        ASSERT_TRUE(status) << c.said;
        EXPECT_TRUE(status->exited) << c.said;
        EXPECT_EQ(status->code, c.status) << c.said;
    }
    ExpectStopsOn(SIGTERM);
}

// Half an HTTPS set-up is a wrong command line, not a plain HTTP service.
TEST(SinkOptions, RefusesACertificateWithoutItsKey)
{
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--cert", "service.pem"}, {"--client-ca", "ca.pem"}}) {
        ChildProcess refused;
        ASSERT_TRUE(refused.Start(SinkPath(), args, {"", {}, true, true})) << refused.error();
        const auto status = refused.Wait(10s);
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->exited);
        EXPECT_EQ(status->code, 2) << args.front();
    }
}

// HTTPS with a certificate of the site's own CA; with --client-ca a client must show
// a certificate that CA issued.
TEST_F(Sink, ServesHttpsAndAsksClientsForTheirCertificate)
{
    movratest::TempDir dir;
    const movratest::TestPki pki(dir.path());
    ASSERT_NO_FATAL_FAILURE(Start({"--port", "0", "--cert", pki.serviceCert.string(), "--key",
                                   pki.serviceKey.string(), "--client-ca", pki.ca.string()}));
    const std::string url = "https://127.0.0.1:" + std::to_string(endpoint->port) + "/alarm";
    const auto trustingTheSite = [&](const std::filesystem::path &cert, const std::filesystem::path &key) {
        return [&pki, cert, key](CURL *curl) {
            curl_easy_setopt(curl, CURLOPT_CAINFO, pki.ca.c_str());
            if (!cert.empty()) {
                curl_easy_setopt(curl, CURLOPT_SSLCERT, cert.c_str());
                curl_easy_setopt(curl, CURLOPT_SSLKEY, key.c_str());
            }
        };
    };

    const Answer accepted = PostForm(url, "key=1", 10, {}, trustingTheSite(pki.clientCert, pki.clientKey));
    EXPECT_EQ(accepted.result, CURLE_OK);
    EXPECT_EQ(accepted.status, 200);
    EXPECT_EQ(sink.ReadLine(10s), std::optional<std::string>("key=1"));
    EXPECT_NE(PostForm(url, "key=2", 10, {}, trustingTheSite({}, {})).result, CURLE_OK);
    EXPECT_NE(PostForm(url, "key=3", 10, {}, trustingTheSite(pki.strangerCert, pki.strangerKey)).result, CURLE_OK);
    EXPECT_NE(PostForm(url, "key=4").result, CURLE_OK); // the site's CA is not the system's
    const Answer last = PostForm(url, "key=5", 10, {}, trustingTheSite(pki.clientCert, pki.clientKey));
    EXPECT_EQ(last.status, 200);
    EXPECT_EQ(sink.ReadLine(10s), std::optional<std::string>("key=5")); // none of the refused ones came out
    ExpectStopsOn(SIGTERM);
}

} // namespace
