// The options of a post, the same for a first post and a retry: each case is made
// both ways against a real HTTP (or HTTPS) service on loopback, and both must come
// out alike: the redirects not followed, the schemes other than http and https
// refused, the 3-second limit, the body sent whole with its length, the headers, TLS.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/http/post.h"
#include "httpcapture.h"
#include "logging/daystamp.h"
#include "support/logexpect.h"
#include "support/loopback.h"
#include "support/tempdir.h"
#include "support/testpki.h"

using movratest::CaptureServer;
using movratest::ReadFileBytes;

namespace {

enum class Way { FirstPost, Retry };

const char *Name(Way way)
{
    return way == Way::FirstPost ? "first post" : "retry";
}

class PostOptionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loopback posts must not go through a proxy a developer's shell may name.
        for (const char *name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        movra::SetClockForTesting([this] { return m_now; });
    }
    void TearDown() override { movra::SetClockForTesting({}); }

    // One post of `body` made `way`; `stopping` as the program's stop sets it.
    static movra::PostOutcome Post(Way way, const movra::PostTarget &target, const std::string &body,
                                   const std::string &id = "20260305T060709.000001Z", bool stopping = false)
    {
        const std::atomic<bool> abort{stopping};
        if (way == Way::FirstPost)
            return movra::PostFirstTry(target, body, id, stopping ? &abort : nullptr);
        movra::RetryTransfers transfers;
        EXPECT_TRUE(transfers.Ready()) << transfers.LoadProblem();
        return transfers.Post(target, body, id, abort, false);
    }
    std::string Response() const { return ReadFileBytes(dir.file("respone_" + movra::DayStamp(m_now) + ".txt")); }

    std::time_t m_now = movratest::LocalTime(2026, 3, 5, 14, 7, 9);
    movratest::TempDir dir;
};

// The request itself: the same method, headers and body both ways, and a body that
// is sent whole, by its length (a NUL byte in it does not end it).
TEST_F(PostOptionsTest, BothWaysSendTheSameRequest)
{
    CaptureServer service(200, "taken");
    // The test service takes form bodies up to 8 KiB.
    std::string body = "key=" + std::string(8000, 'a');
    body[1000] = '\0';
    movra::PostTarget target(service.url("/alarm?src=demo"));
    target.authorization = "Bearer t0ken";
    for (const Way way : {Way::FirstPost, Way::Retry}) {
        SCOPED_TRACE(Name(way));
        const movra::PostOutcome outcome = Post(way, target, body);
        EXPECT_TRUE(outcome.Delivered());
        EXPECT_EQ(outcome.Failure(), "");
        EXPECT_EQ(outcome.Words(), "HTTP 200");
    }
    const std::vector<movratest::CapturedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const movratest::CapturedRequest &request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, "/alarm");
        EXPECT_EQ(request.contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(request.headers.at("x-movra-alarm-id"), "20260305T060709.000001Z");
        EXPECT_EQ(request.headers.at("authorization"), "Bearer t0ken");
        EXPECT_EQ(request.body.size(), body.size());
        EXPECT_TRUE(request.body == body);
    }
    EXPECT_EQ(requests[0].headerNames, requests[1].headerNames);
    EXPECT_EQ(Response(), "taken"); // the first post's answer; the retry's is not kept
}

// What the service or the URL does to a post, and what comes of it, alike both ways.
TEST_F(PostOptionsTest, RedirectsSchemesLimitsAndStopAreTheSameBothWays)
{
    CaptureServer elsewhere(200, "should not be reached");
    CaptureServer redirecting(302, "moved");
    redirecting.AnswerWithHeader("Location", elsewhere.url());
    CaptureServer toAFile(307, "moved");
    movratest::WriteFileBytes(dir.file("secret.txt"), "not to be read");
    toAFile.AnswerWithHeader("Location", "file://" + dir.file("secret.txt").string());
    CaptureServer slow(200, "too late", std::chrono::seconds(20));
    CaptureServer plain(200, "ok");
    const movratest::RefusingPort refusing;
    const std::string closed = "127.0.0.1:" + std::to_string(refusing.port());

    struct Case {
        const char *name;
        std::string url;
        std::string failure; // empty: delivered
        bool answered;
        bool stopping = false;
    };
    const Case cases[] = {
        {"a redirect is an answer, not followed", redirecting.url(), "HTTP 302", true},
        {"a redirect to a file is not followed either", toAFile.url(), "HTTP 307", true},
        {"a local file", "file://" + dir.file("secret.txt").string(), "Unsupported protocol", false},
        {"gopher", "gopher://" + closed + "/alarm", "Unsupported protocol", false},
        {"dict", "dict://" + closed + "/d:alarm", "Unsupported protocol", false},
        {"ftp", "ftp://" + closed + "/alarm", "Unsupported protocol", false},
        {"an empty URL", "", "URL using bad/illegal format or missing URL", false},
        {"nothing listening", "http://" + closed + "/alarm", "Couldn't connect to server", false},
        {"slower than three seconds", slow.url(), "Timeout was reached", false},
        {"the program is stopping", plain.url(), "Operation was aborted by an application callback", false, true},
    };
    for (const Case &c : cases) {
        for (const Way way : {Way::FirstPost, Way::Retry}) {
            SCOPED_TRACE(std::string(c.name) + ", " + Name(way));
            const movra::PostOutcome outcome = Post(way, c.url, R"(key={"n":1})", "", c.stopping);
            EXPECT_EQ(outcome.Failure(), c.failure);
            EXPECT_EQ(outcome.answered, c.answered);
            EXPECT_EQ(outcome.abandoned, c.stopping);
            EXPECT_EQ(outcome.certificateProblem, "");
            EXPECT_LT(outcome.seconds, 10.0); // the limit cut the slow service's 20 s short
            EXPECT_EQ(Response().find("not to be read"), std::string::npos);
        }
    }
    EXPECT_TRUE(elsewhere.Requests().empty());
    EXPECT_EQ(slow.Requests().size(), 2u);
}

// The target's TLS settings go with both: the site's CA makes the post go through,
// and without it both say what is wrong with the certificate.
TEST_F(PostOptionsTest, TlsSettingsAreTheSameBothWays)
{
    const movratest::TestPki pki(dir.file("pki"));
    CaptureServer service(200, "ok", {},
                          {pki.serviceCert.string(), pki.serviceKey.string(), pki.ca.string(), true});
    movra::PostTarget trusted(service.url());
    trusted.caFile = pki.ca.string();
    trusted.clientCert = pki.clientCert.string();
    trusted.clientKey = pki.clientKey.string();
    movra::PostTarget unknownCa = trusted;
    unknownCa.caFile.clear();
    for (const Way way : {Way::FirstPost, Way::Retry}) {
        SCOPED_TRACE(Name(way));
        EXPECT_EQ(Post(way, trusted, R"(key={"n":1})").Failure(), "");
        const movra::PostOutcome refused = Post(way, unknownCa, R"(key={"n":2})");
        EXPECT_EQ(refused.Failure(), "SSL peer certificate or SSH remote key was not OK");
        EXPECT_NE(refused.certificateProblem.find(u8"的证书由未知的 CA 签发"), std::string::npos)
            << refused.certificateProblem;
    }
    EXPECT_EQ(service.Bodies(), (std::vector<std::string>{R"(key={"n":1})", R"(key={"n":1})"}));
}

// Why a post did not deliver, as the data log, the outbox and the status name it.
TEST(PostOutcome, FailureNamesWhatWentWrong)
{
    struct Case {
        bool answered;
        long status;
        std::string error;
        std::string failure;
        std::string words;
    };
    const Case cases[] = {
        {true, 200, "", "", "HTTP 200"},
        {true, 204, "", "", "HTTP 204"},
        {true, 299, "", "", "HTTP 299"},
        {true, 302, "", "HTTP 302", "HTTP 302"},
        {true, 404, "", "HTTP 404", "HTTP 404"},
        {true, 500, "", "HTTP 500", "HTTP 500"},
        {true, 0, "", "HTTP 0", "HTTP 0"},
        {false, 0, "Couldn't connect to server", "Couldn't connect to server", "Couldn't connect to server"},
        {false, 200, "Timeout was reached", "Timeout was reached", "Timeout was reached"},
    };
    for (const Case &c : cases) {
        movra::PostOutcome outcome;
        outcome.answered = c.answered;
        outcome.httpStatus = c.status;
        outcome.error = c.error;
        EXPECT_EQ(outcome.Failure(), c.failure) << c.answered << " " << c.status;
        EXPECT_EQ(outcome.Words(), c.words) << c.answered << " " << c.status;
        EXPECT_EQ(outcome.Delivered(), c.failure.empty());
    }
}

} // namespace
