// The HTTP post of an enriched alarm against a real service on loopback.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/ansitoutf8.h"
#include "forwarding/http/curllibrary.h"
#include "forwarding/outbox/outbox.h"
#include "forwarding/reportalarm.h"
#include "httpcapture.h"
#include "support/logexpect.h"
#include "logging/daystamp.h"
#include "forwarding/alarmchain.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

using movratest::CaptureServer;
using movratest::Q;
using movratest::ReadFileBytes;
using movratest::TempDir;

namespace {

const std::string kEnd = Q("报送报警数据end!");

class ReportAlarmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        movra::SetClockForTesting([this] { return m_now; });
    }
    void TearDown() override { movra::SetClockForTesting({}); }

    // The post runs while the message's data log is open; it takes the JSON in UTF-8.
    void Post(const std::string &text)
    {
        movratest::Inside(chain).m_dataLog.Open("data_", ".log", m_now);
        movratest::Inside(chain).ReportAlarm(movra::AnsiToUtf8(text.c_str()).c_str());
        movratest::Inside(chain).m_dataLog.Close();
    }
    std::string DataLog() const { return ReadFileBytes(dir.file("data_" + movra::DayStamp(m_now) + ".log")); }
    std::string Response() const { return ReadFileBytes(dir.file("respone_" + movra::DayStamp(m_now) + ".txt")); }

    std::time_t m_now = movratest::LocalTime(2016, 3, 5, 14, 7, 9);
    TempDir dir;
    movra::AlarmChain chain;
};

TEST_F(ReportAlarmTest, PostsKeyAndUtf8JsonWithPercentAmpersandAndPlusEncoded)
{
    CaptureServer server(200, "{\"result\":\"accepted\"}");
    movratest::Inside(chain).m_strUrl = server.url("/api/alarm?src=demo");
    Post(R"({"message":"alarm","partcode":"仓库 & 1+1=2 100%","guardcode":"门"})");

    const std::vector<movratest::CapturedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/alarm");
    EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
    EXPECT_EQ(std::count(requests[0].headerNames.begin(), requests[0].headerNames.end(), "content-type"), 1);
    EXPECT_EQ(requests[0].body, u8R"(key={"message":"alarm","partcode":"仓库 %26 1%2B1=2 100%25","guardcode":"门"})");
    EXPECT_EQ(Response(), "{\"result\":\"accepted\"}");
    EXPECT_EQ(DataLog(), kEnd);
}

TEST_F(ReportAlarmTest, ResponseFileHoldsTheDaysLastAnswer)
{
    CaptureServer first(200, "first answer, the longer one");
    CaptureServer second(200, "second");
    movratest::Inside(chain).m_strUrl = first.url();
    Post(R"({"n":1})");
    movratest::Inside(chain).m_strUrl = second.url();
    Post(R"({"n":2})");
    EXPECT_EQ(Response(), "second");
    // A post that got no answer leaves the file empty.
    const movratest::RefusingPort refusing;
    movratest::Inside(chain).m_strUrl = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm";
    Post(R"({"n":2})");
    EXPECT_EQ(Response(), "");
    movratest::Inside(chain).m_strUrl = second.url();
    Post(R"({"n":2})");
    EXPECT_EQ(Response(), "second");

    const std::time_t march5 = m_now;
    m_now = movratest::LocalTime(2016, 3, 6, 0, 0, 1);
    movratest::Inside(chain).m_strUrl = first.url();
    Post(R"({"n":3})");
    EXPECT_EQ(Response(), "first answer, the longer one");
    EXPECT_EQ(ReadFileBytes(dir.file("respone_" + movra::DayStamp(march5) + ".txt")), "second");
}

TEST_F(ReportAlarmTest, ErrorStatusWithBodyCountsAsSuccess)
{
    CaptureServer server(500, "internal error page");
    movratest::Inside(chain).m_strUrl = server.url();
    Post(R"({"n":1})");
    EXPECT_EQ(server.Bodies(), std::vector<std::string>{R"(key={"n":1})"});
    EXPECT_EQ(Response(), "internal error page");
    EXPECT_EQ(DataLog(), kEnd);
}

TEST_F(ReportAlarmTest, TransferFailuresAreLoggedWithLibcurlsText)
{
    struct FailureCase {
        const char *name;
        std::string url;
        std::string error;
        std::string response;
    };
    CaptureServer slow(200, "too late", std::chrono::seconds(10));
    const movratest::RefusingPort refusing;

    const FailureCase cases[] = {
        {"slower than three seconds", slow.url(), "Timeout was reached", ""},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm",
         "Couldn't connect to server", ""},
        {"empty url", "", "URL using bad/illegal format or missing URL", ""},
        {"unknown scheme", "movra://127.0.0.1/alarm", "Unsupported protocol", ""},
        // Schemes libcurl knows but an HTTP service never has: nothing is read or sent.
        {"a local file", "file://" + dir.file("secret.txt").string(), "Unsupported protocol", ""},
        {"gopher", "gopher://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm", "Unsupported protocol", ""},
        {"dict", "dict://127.0.0.1:" + std::to_string(refusing.port()) + "/d:alarm", "Unsupported protocol", ""},
    };
    movratest::WriteFileBytes(dir.file("secret.txt"), "not for the response file");
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("data_20160305.log"));
        movratest::Inside(chain).m_strUrl = c.url;
        Post(R"({"n":1})");
        EXPECT_EQ(DataLog(), Q("curl_easy_perform() failed: ") + Q(c.error) + kEnd);
        EXPECT_EQ(Response(), c.response);
    }
    EXPECT_EQ(slow.Bodies(), std::vector<std::string>{R"(key={"n":1})"});
}

TEST_F(ReportAlarmTest, ShortWriteOfTheAnswerStopsTheTransfer)
{
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    // An answer far larger than the stdio buffer reaches the full device during the
    // transfer, so fwrite comes back short.
    CaptureServer large(200, std::string(256 * 1024, 'x'));
    movratest::Inside(chain).m_strUrl = large.url();
    std::filesystem::create_symlink("/dev/full", dir.file("respone_20160305.txt"));
    Post(R"({"n":1})");
    EXPECT_EQ(DataLog(), Q("curl_easy_perform() failed: ") + Q("Failed writing received data to disk/application") + kEnd);
}

// The answer is a record of the reply, not a condition for sending the alarm. A
// response file that cannot be opened is said once on standard error, and once more
// with the answers lost when it can be written again.
TEST_F(ReportAlarmTest, AlarmIsPostedWhenTheResponseFileCannotBeOpened)
{
    CaptureServer server(200, "the answer");
    const movratest::RefusingPort refusing;
    const std::string me = program_invocation_short_name;
    struct Case {
        const char *name;
        std::string url;
        std::string dataLog;
        std::string stderrText;
    };
    const Case cases[] = {
        {"service answers", server.url(), kEnd,
         me + ": cannot write respone_20160305.txt in " + dir.path().string() +
             ": Is a directory; its answers are lost until it can be written again\n"},
        {"nothing listening, same episode", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm",
         Q("curl_easy_perform() failed: ") + Q("Couldn't connect to server") + kEnd, ""},
        {"service answers, same episode", server.url(), kEnd, ""},
    };
    // A directory in the file's place cannot be opened for writing, not even by root.
    std::filesystem::create_directory(dir.file("respone_20160305.txt"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.file("data_20160305.log"));
        movratest::Inside(chain).m_strUrl = c.url;
        ::testing::internal::CaptureStderr();
        Post(R"({"n":1})");
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.stderrText);
        EXPECT_EQ(DataLog(), c.dataLog);
    }
    EXPECT_EQ(server.Bodies(), (std::vector<std::string>{R"(key={"n":1})", R"(key={"n":1})"}));

    std::filesystem::remove(dir.file("respone_20160305.txt"));
    std::filesystem::remove(dir.file("data_20160305.log"));
    movratest::Inside(chain).m_strUrl = server.url();
    ::testing::internal::CaptureStderr();
    Post(R"({"n":2})");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              me + ": respone_20160305.txt is written again; 3 answers were lost\n");
    EXPECT_EQ(Response(), "the answer");
    EXPECT_EQ(DataLog(), kEnd);

    ::testing::internal::CaptureStderr();
    Post(R"({"n":3})");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// libcurl is loaded at the first post. Without it the program still runs: every
// alarm is logged as not posted, with the reason, and with retries on it waits.
TEST_F(ReportAlarmTest, MissingLibcurlFailsEveryPostWithTheReason)
{
    const std::string missing = "libmovra-no-such-curl.so.4";
    const std::string reason = "cannot load libcurl: " + missing + ": cannot open shared object file: No such file or directory";
    movra::SetCurlSonameForTesting(missing);
    std::vector<std::string> journal;
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), "http://127.0.0.1:1/",
                                                   [&journal](movra::JournalPriority, const std::string &line) { journal.push_back(line); });
    movratest::Inside(chain).m_outbox->Start();
    Post(R"({"n":1})");
    Post(R"({"n":2})");
    movra::SetCurlSonameForTesting("");

    const std::string notPosted = Q("curl_easy_perform() failed: ") + Q(reason) + kEnd;
    EXPECT_EQ(DataLog(), notPosted + notPosted);
    std::string error;
    EXPECT_EQ(movratest::Inside(chain).m_outbox->Store().Waiting(error).size(), 2u) << error;
    movratest::Inside(chain).m_outbox.reset(); // before the journal it writes to
    EXPECT_EQ(journal.empty() ? std::string() : journal.front(), reason);
}

// With retries on, the first post already carries the id its retries will carry:
// a service that took it but answered too late can drop the repeat.
TEST_F(ReportAlarmTest, WithRetriesOnTheFirstPostCarriesTheAlarmsId)
{
    CaptureServer server(503, "busy");
    movratest::Inside(chain).m_strUrl = server.url();
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), movratest::Inside(chain).m_strUrl,
                                                   [](movra::JournalPriority, const std::string &) {});
    Post(R"({"n":1})");

    const std::vector<movratest::CapturedRequest> requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string error;
    const std::vector<std::string> kept = movratest::Inside(chain).m_outbox->Store().Waiting(error);
    ASSERT_EQ(kept.size(), 1u) << error;
    EXPECT_EQ(requests[0].headers.count("x-movra-alarm-id"), 1u);
    EXPECT_EQ(requests[0].headers.count("x-movra-alarm-id") ? requests[0].headers.at("x-movra-alarm-id") : "",
              kept[0]);
    EXPECT_EQ(ReadFileBytes(dir.file("outbox/" + kept[0])), R"(key={"n":1})");
    movratest::Inside(chain).m_outbox.reset();

    // Without retries the first post is as it always was: no id.
    Post(R"({"n":2})");
    ASSERT_EQ(server.Requests().size(), 2u);
    EXPECT_EQ(server.Requests()[1].headers.count("x-movra-alarm-id"), 0u);
}

// A transfer that cannot even be created is a failed post like any other: logged,
// counted and, with retries on, kept.
TEST_F(ReportAlarmTest, ATransferThatCannotBeCreatedIsAFailedPost)
{
    std::string whyNot;
    const movra::CurlLibrary *real = movra::CurlLibraryForPosts(whyNot);
    ASSERT_NE(real, nullptr) << whyNot;
    movra::CurlLibrary failing = *real;
    failing.easy_init = []() -> CURL * { return nullptr; };
    movra::SetCurlLibraryForTesting(&failing);
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), "http://127.0.0.1:1/",
                                                   [](movra::JournalPriority, const std::string &) {});
    Post(R"({"n":1})");
    movra::SetCurlLibraryForTesting(nullptr);

    EXPECT_EQ(DataLog(), Q("curl_easy_perform() failed: ") + Q("cannot create a transfer (curl_easy_init failed)") +
                             kEnd);
    // Kept for a retry, it is not counted as failed, but the last post says why.
    EXPECT_EQ(chain.Status().Snapshot().alarmsFailed, 0u);
    EXPECT_EQ(chain.Status().Snapshot().lastPost.failure, "cannot create a transfer (curl_easy_init failed)");
    std::string error;
    EXPECT_EQ(movratest::Inside(chain).m_outbox->Store().Waiting(error).size(), 1u) << error;
    movratest::Inside(chain).m_outbox.reset();
}

// At stop a post is started only while it can end before the deadline: without the
// time, the alarm is kept for the next start when retries are on.
TEST_F(ReportAlarmTest, AtStopWithoutTimeToPostTheAlarmIsKeptForTheNextStart)
{
    CaptureServer server(200, "ok");
    movratest::Inside(chain).m_strUrl = server.url();
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), movratest::Inside(chain).m_strUrl,
                                                   [](movra::JournalPriority, const std::string &) {});
    movratest::Inside(chain).BeginStop(std::chrono::milliseconds(0));
    Post(R"({"n":1})");

    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(DataLog(), Q("stopping: no time left to post: kept for retry after the next start") + kEnd);
    std::string error;
    const std::vector<std::string> kept = movratest::Inside(chain).m_outbox->Store().Waiting(error);
    ASSERT_EQ(kept.size(), 1u) << error;
    EXPECT_EQ(ReadFileBytes(dir.file("outbox/" + kept[0])), R"(key={"n":1})");
    movratest::Inside(chain).m_outbox.reset();
}

TEST(CurlLibrary, LoadsEveryFunctionOrSaysWhyNot)
{
    struct Case {
        const char *soname;
        bool loads;
        std::string whyNot;
    };
    const Case cases[] = {
        {movra::kCurlSoname, true, ""},
        {"libmovra-no-such-curl.so.4", false,
         "cannot load libcurl: libmovra-no-such-curl.so.4: cannot open shared object file: No such file or directory"},
        // A library that is there but is no libcurl (or too old a one).
        {"libc.so.6", false, "cannot load libcurl: libc.so.6 has no curl_global_init"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.soname);
        for (int call = 0; call < 2; ++call) { // the second call gives the first one's answer
            std::string whyNot = "left over";
            const movra::CurlLibrary *lib = movra::LoadCurlLibrary(c.soname, whyNot);
            EXPECT_EQ(lib != nullptr, c.loads);
            EXPECT_EQ(whyNot, c.whyNot);
            if (lib) {
                EXPECT_NE(lib->multi_cleanup, nullptr);
                EXPECT_STREQ(lib->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
            }
        }
    }
}

TEST(WriteResponse, ReturnsTheItemsWritten)
{
    TempDir dir;
    char data[] = "abcdef";
    FILE *writable = std::fopen("out.txt", "wb");
    ASSERT_NE(writable, nullptr);
    EXPECT_EQ(movra::WriteResponse(data, 2, 3, writable), 3u);
    std::fclose(writable);
    EXPECT_EQ(ReadFileBytes(dir.file("out.txt")), "abcdef");

    FILE *readOnly = std::fopen("out.txt", "rb");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(movra::WriteResponse(data, 2, 3, readOnly), 0u);
    std::fclose(readOnly);
}

} // namespace
