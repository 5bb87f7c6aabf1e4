// Posts over HTTPS to a service with a certificate of the site's own CA, with a
// client certificate and with an Authorization header: against a real TLS service on
// loopback (OpenSSL through cpp-httplib), with certificates made by the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/alarmchain.h"
#include "forwarding/outbox/outbox.h"
#include "httpcapture.h"
#include "logging/daystamp.h"
#include "support/logexpect.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"
#include "support/testpki.h"
#include "support/waituntil.h"

using movratest::CaptureServer;
using movratest::Q;
using movratest::ReadFileBytes;
using movratest::TlsFiles;
using movratest::WaitUntil;
using namespace std::chrono_literals;

namespace {

const std::string kEnd = Q("报送报警数据end!");
const std::string kFailed = Q("curl_easy_perform() failed: ");
const std::string kToken = "Bearer m0vra-t0ken-that-must-stay-private";

// Whether `text` holds each part, in this order.
::testing::AssertionResult HoldsInOrder(const std::string &text, const std::vector<std::string> &parts)
{
    std::size_t from = 0;
    for (const std::string &part : parts) {
        const std::size_t at = text.find(part, from);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "\"" << part << "\" not after " << from << " in: " << text;
        from = at + part.size();
    }
    return ::testing::AssertionSuccess();
}

class EventLines : public movra::StatusListener {
public:
    void OnStatusChanged() override {}
    void OnStatusEvent(const movra::JournalEntry &event) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(event.text);
    }
    std::vector<std::string> Lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

class TlsPostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loopback posts must not go through a proxy a developer's shell may name.
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        movra::SetClockForTesting([this] { return m_now; });
        chain.Status().AddListener(&events);
    }
    void TearDown() override
    {
        movratest::Inside(chain).m_outbox.reset();
        chain.Status().RemoveListener(&events);
        movra::SetClockForTesting({});
    }

    // One alarm's post, in a data log of its own.
    std::string Post(const std::string &json)
    {
        std::filesystem::remove(dir.file("data_" + movra::DayStamp(m_now) + ".log"));
        movratest::Inside(chain).m_dataLog.Open("data_", ".log", m_now);
        movratest::Inside(chain).ReportAlarm(json.c_str());
        movratest::Inside(chain).m_dataLog.Close();
        return ReadFileBytes(dir.file("data_" + movra::DayStamp(m_now) + ".log"));
    }
    void Configure(const std::string &url, const std::filesystem::path &caFile = {},
                   const std::filesystem::path &clientCert = {}, const std::filesystem::path &clientKey = {})
    {
        movratest::Inside(chain).m_strUrl = url;
        movratest::Inside(chain).m_strCaFile = caFile.string();
        movratest::Inside(chain).m_strClientCert = clientCert.string();
        movratest::Inside(chain).m_strClientKey = clientKey.string();
    }
    TlsFiles Service(bool askForClientCertificate = false) const
    {
        return {pki.serviceCert.string(), pki.serviceKey.string(),
                askForClientCertificate ? pki.ca.string() : std::string(), askForClientCertificate};
    }
    // Every file the program wrote (all but the test's certificates) that holds `secret`.
    std::vector<std::string> FilesHolding(const std::string &secret, std::vector<std::string> &looked) const
    {
        std::vector<std::string> holding;
        for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            if (!entry.is_regular_file() || entry.path().parent_path() == dir.file("pki"))
                continue;
            const std::string name = std::filesystem::relative(entry.path(), dir.path()).string();
            looked.push_back(name);
            if (ReadFileBytes(entry.path()).find(secret) != std::string::npos)
                holding.push_back(name);
        }
        return holding;
    }

    std::time_t m_now = movratest::LocalTime(2016, 3, 5, 14, 7, 9);
    movratest::TempDir dir;
    movratest::TestPki pki{dir.file("pki")};
    movra::AlarmChain chain;
    EventLines events;
};

// Each way a certificate can be right or wrong: the alarm arrives, or the data log
// has libcurl's text as for any failed post and the status says plainly what is wrong.
TEST_F(TlsPostTest, EachCertificateSetupDeliversOrSaysWhatIsWrong)
{
    const std::filesystem::path expiredCert = dir.file("pki/expired.pem"), expiredKey = dir.file("pki/expired.key");
    movratest::CertificateRequest lapsed = movratest::ServiceCertificate("127.0.0.1", {"IP:127.0.0.1"});
    lapsed.validFromSeconds = -2 * 24 * 3600;
    lapsed.validToSeconds = -24 * 3600;
    pki.site.Issue(lapsed, expiredCert, expiredKey);
    const std::filesystem::path otherHostCert = dir.file("pki/other-host.pem"),
                                otherHostKey = dir.file("pki/other-host.key");
    pki.site.Issue(movratest::ServiceCertificate("alarms.example", {"DNS:alarms.example"}), otherHostCert, otherHostKey);

    CaptureServer plain(200, "ok", {}, Service());
    CaptureServer askingForClients(200, "ok", {}, Service(true));
    CaptureServer expired(200, "ok", {}, {expiredCert.string(), expiredKey.string(), "", false});
    CaptureServer otherHost(200, "ok", {}, {otherHostCert.string(), otherHostKey.string(), "", false});
    const std::filesystem::path certAndKey = dir.file("pki/client-and-key.pem");
    movratest::WriteFileBytes(certAndKey, ReadFileBytes(pki.clientCert) + ReadFileBytes(pki.clientKey));
    const std::string at = "127.0.0.1:" + std::to_string(plain.port());
    const std::string gone = dir.file("gone.pem").string();

    const std::string peerNotOk = "SSL peer certificate or SSH remote key was not OK";
    struct Case {
        const char *name;
        const CaptureServer &service;
        std::filesystem::path caFile, clientCert, clientKey;
        std::string curlError; // empty: the alarm arrives; "*": whichever libcurl says
        std::vector<std::string> problem;
    };
    const Case cases[] = {
        {"the site's CA in cafile", plain, pki.ca, {}, {}, "", {}},
        {"no cafile", plain, {}, {}, {}, peerNotOk,
         {u8"服务 " + at + u8" 的证书由未知的 CA 签发（unknown CA：SSL certificate problem: ", u8"“cafile”"}},
        {"another CA in cafile", plain, pki.otherCa, {}, {}, peerNotOk,
         {u8"服务 " + at + u8" 的证书不是 “cafile” " + pki.otherCa.string() + u8" 里的 CA 签发的（unknown CA："}},
        {"expired", expired, pki.ca, {}, {}, peerNotOk,
         {u8"的证书或签发它的 CA 证书已过期（expired：SSL certificate problem: certificate has expired）"}},
        {"made for another host", otherHost, pki.ca, {}, {}, peerNotOk,
         {u8"的证书不是为这个主机名签发的（wrong host：", "127.0.0.1", u8"“url”"}},
        {"client certificate asked for and given", askingForClients, pki.ca, pki.clientCert, pki.clientKey, "", {}},
        {"client certificate with its key in one file", askingForClients, pki.ca, certAndKey, {}, "", {}},
        {"client certificate asked for, none given", askingForClients, pki.ca, {}, {}, "*",
         {u8"要求客户端证书（", u8"请在 config.json 中用 “clientcert” 和 “clientkey” 指定"}},
        {"client certificate of a CA the service does not know", askingForClients, pki.ca, pki.strangerCert,
         pki.strangerKey, "*", {u8"不接受 “clientcert” " + pki.strangerCert.string() + u8" 的证书"}},
        {"a key that is not the certificate's", plain, pki.ca, pki.clientCert, pki.strangerKey,
         "Problem with the local SSL certificate",
         {u8"“clientkey” " + pki.strangerKey.string() + u8" 用不了（unable to set private key file"}},
        {"cafile gone since the start", plain, gone, {}, {}, "Problem with the SSL CA cert (path? access rights?)",
         {u8"“cafile” " + gone + u8" 用不了（"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = c.service.Requests().size();
        Configure(c.service.url(), c.caFile, c.clientCert, c.clientKey);
        const std::string dataLog = Post(R"({"n":1})");
        const movra::StatusFacts facts = chain.Status().Snapshot();
        if (c.curlError.empty()) {
            EXPECT_EQ(dataLog, kEnd);
            ASSERT_EQ(c.service.Requests().size(), before + 1);
            EXPECT_EQ(c.service.Requests().back().body, R"(key={"n":1})");
            EXPECT_TRUE(facts.lastPost.delivered);
            EXPECT_EQ(facts.certificateProblem, "");
            continue;
        }
        EXPECT_EQ(c.service.Requests().size(), before); // nothing reached the service
        EXPECT_EQ(dataLog, kFailed + Q(c.curlError == "*" ? facts.lastPost.failure : c.curlError) + kEnd);
        EXPECT_TRUE(HoldsInOrder(facts.certificateProblem, c.problem));
    }
}

// One journal line and one note when certificate trouble starts, one line when it is
// over; each failed alarm still has its own line.
TEST_F(TlsPostTest, CertificateTroubleIsSaidOncePerEpisode)
{
    CaptureServer service(200, "ok", {}, Service());
    Configure(service.url());
    Post(R"({"n":1})");
    Post(R"({"n":2})");
    const std::string notes = chain.Status().Snapshot().certificateProblem;
    Configure(service.url(), pki.ca);
    Post(R"({"n":3})");
    Post(R"({"n":4})");

    const std::string failed = u8"报警转发失败：SSL peer certificate or SSH remote key was not OK";
    const std::vector<std::string> lines = events.Lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], failed);
    EXPECT_TRUE(HoldsInOrder(lines[1], {u8"证书问题：服务 127.0.0.1:", u8"的证书由未知的 CA 签发"}));
    EXPECT_EQ(lines[1], u8"证书问题：" + notes);
    EXPECT_EQ(lines[2], failed);
    EXPECT_EQ(lines[3], u8"报警已转发：HTTP 200");
    EXPECT_EQ(lines[4], u8"证书问题已解决：报警又能送达服务");
    EXPECT_EQ(lines[5], u8"报警已转发：HTTP 200");
    EXPECT_EQ(service.Bodies(), (std::vector<std::string>{R"(key={"n":3})", R"(key={"n":4})"}));
}

// With retries on, the first post and the retries after it fail on the same
// certificate: one episode, said once, not again by each retry.
TEST_F(TlsPostTest, FirstPostAndItsRetriesAreOneEpisode)
{
    CaptureServer service(200, "ok", {}, Service());
    Configure(service.url()); // no "cafile": the site's CA is unknown
    std::atomic<int> retriesChecked{0};
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(
        dir.file("outbox").string(), chain.Target(), [](movra::JournalPriority, const std::string &) {}, movra::Outbox::StatusChanged(),
        [&](const std::string &problem) {
            chain.Status().CertificateProblem(problem);
            ++retriesChecked;
        });
    movratest::Inside(chain).m_outbox->Start();
    Post(R"({"n":1})");
    ASSERT_TRUE(WaitUntil([&] { return retriesChecked >= 2; }, 20s)); // the retries come after about 1 s and 2 s
    movratest::Inside(chain).m_outbox.reset();

    std::vector<std::string> said;
    for (const std::string &line : events.Lines())
        if (line.rfind(u8"证书问题", 0) == 0)
            said.push_back(line);
    ASSERT_EQ(said.size(), 1u) << said.back();
    EXPECT_TRUE(HoldsInOrder(said[0], {u8"证书问题：服务 127.0.0.1:", u8"的证书由未知的 CA 签发"}));
    EXPECT_TRUE(service.Requests().empty());
}

// The Authorization header goes with the first post and with the retry of the same
// alarm, once each; its value reaches no file the program writes and no journal line.
TEST_F(TlsPostTest, AuthorizationGoesWithFirstPostAndRetryAndIntoNoFile)
{
    CaptureServer service(200, "ok", {}, Service());
    service.FailFirst(1);
    Configure(service.url(), pki.ca);
    movratest::Inside(chain).m_strAuthorization = kToken;
    std::vector<std::string> journal;
    std::mutex journalMutex;
    movratest::Inside(chain).m_outbox = std::make_unique<movra::Outbox>(dir.file("outbox").string(), chain.Target(),
                                                   [&](movra::JournalPriority, const std::string &line) {
                                                       std::lock_guard<std::mutex> lock(journalMutex);
                                                       journal.push_back(line);
                                                   });
    movratest::Inside(chain).m_outbox->Start();
    Post(R"({"n":1})");
    ASSERT_TRUE(WaitUntil([&] { return service.Requests().size() >= 2 && movratest::Inside(chain).m_outbox->Status().waiting == 0; },
                          20s)); // the retry comes after about a second
    movratest::Inside(chain).m_outbox.reset();

    const std::vector<movratest::CapturedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const movratest::CapturedRequest &request : requests) {
        EXPECT_EQ(std::count(request.headerNames.begin(), request.headerNames.end(), "authorization"), 1);
        EXPECT_EQ(request.headers.count("authorization") ? request.headers.at("authorization") : "", kToken);
        EXPECT_EQ(request.body, R"(key={"n":1})");
    }
    EXPECT_EQ(requests[0].headers.at("x-movra-alarm-id"), requests[1].headers.at("x-movra-alarm-id"));

    std::vector<std::string> looked;
    EXPECT_EQ(FilesHolding(kToken, looked), std::vector<std::string>{});
    EXPECT_EQ(FilesHolding("m0vra-t0ken", looked), std::vector<std::string>{});
    EXPECT_GE(looked.size(), 2u); // the data log and the response file at least
    for (const std::string &line : journal)
        EXPECT_EQ(line.find("m0vra-t0ken"), std::string::npos) << line;
    for (const std::string &line : events.Lines())
        EXPECT_EQ(line.find("m0vra-t0ken"), std::string::npos) << line;
}

// Without "authorization" no such header goes; a value that would break the request
// into more lines does not go either (it is said at start).
TEST_F(TlsPostTest, AuthorizationHeaderOnlyWhenGivenAndOneLine)
{
    CaptureServer service(200, "ok", {}, Service());
    const struct {
        const char *name;
        std::string authorization;
        std::string sent; // empty: no header
    } cases[] = {
        {"not given", "", ""},
        {"basic", "Basic bW92cmE6c2VjcmV0", "Basic bW92cmE6c2VjcmV0"},
        {"a line break in it", "Bearer x\r\nX-Injected: 1", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Configure(service.url(), pki.ca);
        movratest::Inside(chain).m_strAuthorization = c.authorization;
        EXPECT_EQ(Post(R"({"n":1})"), kEnd);
        const movratest::CapturedRequest request = service.Requests().back();
        EXPECT_EQ(request.headers.count("authorization") ? request.headers.at("authorization") : "", c.sent);
        EXPECT_EQ(request.headers.count("x-injected"), 0u);
        EXPECT_EQ(request.headerNames.size(), service.Requests().front().headerNames.size() + (c.sent.empty() ? 0 : 1));
    }
}

// A retry that fails on the service's certificate tells the status what is wrong,
// and one that is answered ends the trouble.
TEST_F(TlsPostTest, RetriesTellTheCertificateProblem)
{
    CaptureServer service(200, "ok", {}, Service());
    std::vector<std::string> told;
    std::mutex toldMutex;
    const auto retryOutbox = [&](const std::filesystem::path &caFile) {
        Configure(service.url(), caFile);
        return std::make_unique<movra::Outbox>(
            dir.file("outbox").string(), chain.Target(), [](movra::JournalPriority, const std::string &) {}, movra::Outbox::StatusChanged(),
            [&](const std::string &problem) {
                std::lock_guard<std::mutex> lock(toldMutex);
                told.push_back(problem);
            });
    };
    const auto toldCount = [&] {
        std::lock_guard<std::mutex> lock(toldMutex);
        return told.size();
    };

    auto outbox = retryOutbox({});
    outbox->Start();
    ASSERT_TRUE(outbox->AfterFirstTry(R"(key={"n":1})", "SSL peer certificate or SSH remote key was not OK"));
    ASSERT_TRUE(WaitUntil([&] { return toldCount() >= 1; }, 20s));
    outbox.reset();
    EXPECT_TRUE(HoldsInOrder(told[0], {u8"的证书由未知的 CA 签发（unknown CA："}));
    EXPECT_TRUE(service.Requests().empty());

    outbox = retryOutbox(pki.ca); // the next start, with the CA: what waits is sent at once
    outbox->Start();
    ASSERT_TRUE(WaitUntil([&] { return outbox->Status().waiting == 0 && toldCount() >= 2; }, 20s));
    outbox.reset();
    EXPECT_EQ(told.back(), "");
    EXPECT_EQ(service.Bodies(), std::vector<std::string>{R"(key={"n":1})"});
}

} // namespace
