// Posts over HTTPS with the real program, library and host simulator, and movra-sink
// serving HTTPS with a certificate of a CA the test makes: "cafile", a client
// certificate, and "authorization" on first posts and retries.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "e2e/system.h"
#include "support/logexpect.h"
#include "support/testpki.h"

namespace {

using e2e::Occurrences;
using movratest::Q;
using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

const std::string kToken = "Bearer e2e-t0ken-nobody-may-read";
const char kPermissionWarning[] = "config.json: holds \"authorization\" but can be read by others than its owner";

std::string Alarm(int n)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"n":)" + std::to_string(n) + "}";
}
std::string Body(int n)
{
    return u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","n":)" +
           std::to_string(n) + "}";
}
void SendAlarm(RunningSystem &system, int n)
{
    ASSERT_TRUE(system.host().WriteLine(Alarm(n)));
    ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 10s)) << system.Diagnostics();
}

// Ends the program with SIGTERM; everything it wrote to its output (standard error
// included).
std::string StopAndReadOutput(RunningSystem &system)
{
    EXPECT_TRUE(system.program().Signal(SIGTERM));
    EXPECT_TRUE(system.program().Wait(10s).has_value()) << system.Diagnostics();
    for (int line = 0; line < 10000 && system.program().ReadLine(1s); ++line) {
    }
    return system.program().Transcript();
}

// The site's CA and the certificates it issued, in a folder of their own; the sink
// serves HTTPS with the service's certificate.
struct Site {
    SystemOptions Options(const std::string &configMembers, const std::vector<std::string> &sinkArgs = {}) const
    {
        SystemOptions options;
        options.sinkHttps = true;
        options.configMembers = configMembers;
        options.sinkArgs = {"--cert", pki.serviceCert.string(), "--key", pki.serviceKey.string()};
        options.sinkArgs.insert(options.sinkArgs.end(), sinkArgs.begin(), sinkArgs.end());
        return options;
    }
    std::string Member(const char *key, const std::filesystem::path &file) const
    {
        return std::string(",\"") + key + "\":\"" + file.string() + "\"";
    }

    movratest::TempDir folder{false};
    movratest::TestPki pki{folder.path()};
};

// A CA file replaced on disk while an alarm waits for a retry: the next retry uses
// the new file (libcurl kept the old CAs for retries, for a day) and the alarm
// arrives. "Solved" is said once a post got through, and never before.
TEST(Https, RetriesUseACaFileReplacedOnDisk)
{
    const Site site;
    const std::filesystem::path caFile = site.folder.file("ca-in-use.pem");
    std::filesystem::copy_file(site.pki.otherCa, caFile); // the wrong CA first
    SystemOptions options = site.Options(site.Member("cafile", caFile) + R"(,"retry":"on")");
    options.sinkDown = true;
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarm(system, 1));
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &l) { return l.find("kept for retry (Couldn't connect to server)") != std::string::npos; },
        10s))
        << system.Diagnostics();
    // The service comes up; a retry meets its certificate with the wrong CA.
    ASSERT_TRUE(system.BringSinkUp({"--cert", site.pki.serviceCert.string(), "--key", site.pki.serviceKey.string()}));
    std::string seen;
    ASSERT_TRUE(system.program().WaitForLine(
        [&](const std::string &l) {
            seen += l + "\n";
            return l.find("failed (SSL peer certificate or SSH remote key was not OK)") != std::string::npos;
        },
        20s))
        << system.Diagnostics();
    EXPECT_EQ(Occurrences(seen, u8"证书问题已解决"), 0u) << seen;

    // Renewed in place: written to a new file and renamed over the old one.
    const std::filesystem::path renewed = site.folder.file("ca-renewed.pem");
    std::filesystem::copy_file(site.pki.ca, renewed);
    std::filesystem::rename(renewed, caFile);
    EXPECT_EQ(system.sink().ReadLine(20s), std::optional<std::string>(Body(1))) << system.Diagnostics();
    EXPECT_TRUE(system.program().WaitForLine(
        [](const std::string &l) { return l.find(" delivered (HTTP 200)") != std::string::npos; }, 10s))
        << system.Diagnostics();
    const std::string output = StopAndReadOutput(system);
    const std::size_t delivered = output.find(u8" delivered (HTTP 200)");
    const std::size_t solved = output.find(u8"证书问题已解决：报警又能送达服务");
    EXPECT_NE(delivered, std::string::npos) << output;
    ASSERT_NE(solved, std::string::npos) << output;
    EXPECT_EQ(Occurrences(output, u8"证书问题已解决"), 1u) << output;
    EXPECT_EQ(Occurrences(output.substr(0, solved), u8"证书问题："), 1u) << output; // said once before
}

// With the site's CA in "cafile", and a client certificate for a service that asks
// for one, the alarm arrives and the logs are as for plain HTTP.
TEST(Https, TheSitesCaAndAClientCertificateDeliver)
{
    const Site site;
    RunningSystem system(site.Options(site.Member("cafile", site.pki.ca) +
                                          site.Member("clientcert", site.pki.clientCert) +
                                          site.Member("clientkey", site.pki.clientKey),
                                      {"--client-ca", site.pki.ca.string()}));
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarm(system, 1));
    EXPECT_EQ(system.sink().ReadLine(10s), std::optional<std::string>(Body(1))) << system.Diagnostics();
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Occurrences(system.DayFile("data_", ".log"), Q("报送报警数据end!")) == 1; }, 10s))
        << system.Diagnostics();

    const std::string output = StopAndReadOutput(system);
    EXPECT_EQ(Occurrences(output, u8"报警已转发：HTTP 200"), 1u) << output;
    EXPECT_EQ(Occurrences(output, u8"证书问题"), 0u) << output;
    EXPECT_EQ(Occurrences(output, u8"配置问题"), 0u) << output;
    EXPECT_EQ(Occurrences(system.DayFile("data_", ".log"), "curl_easy_perform() failed"), 0u);
    EXPECT_EQ(system.DayFile("respone_", ".txt"), "ok");
}

// Without "cafile" the service's certificate comes from a CA nobody told the program
// of: each alarm's failure is logged with libcurl's text, and the journal says once
// what is wrong and how to mend it.
TEST(Https, WithoutCafileTheUnknownCaIsSaidOnce)
{
    const Site site;
    RunningSystem system(site.Options(""));
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarm(system, 1));
    ASSERT_NO_FATAL_FAILURE(SendAlarm(system, 2));
    const std::string failed = Q("curl_easy_perform() failed: ") +
                               Q("SSL peer certificate or SSH remote key was not OK") + Q("报送报警数据end!");
    ASSERT_TRUE(
        RunningSystem::WaitUntil([&] { return Occurrences(system.DayFile("data_", ".log"), failed) == 2; }, 20s))
        << system.Diagnostics();

    const std::string output = StopAndReadOutput(system);
    EXPECT_EQ(Occurrences(output, u8"报警转发失败：SSL peer certificate or SSH remote key was not OK"), 2u) << output;
    EXPECT_EQ(Occurrences(output, u8"证书问题："), 1u) << output;
    EXPECT_NE(output.find(u8"证书问题：服务 127.0.0.1:"), std::string::npos) << output;
    EXPECT_NE(output.find(u8"的证书由未知的 CA 签发（unknown CA：SSL certificate problem: "), std::string::npos)
        << output;
    EXPECT_NE(output.find(u8"请在 config.json 中用 “cafile” 指定签发它的 CA 证书"), std::string::npos) << output;
    EXPECT_FALSE(system.sink().ReadLine(200ms).has_value()) << "a post reached the service";
}

// The Authorization header arrives with the first post (answered 500) and with its
// retry; the value is in no file the program writes and not in its output. The
// file holding it is said on standard error while others can read it.
TEST(Https, AuthorizationGoesWithFirstPostAndRetryAndIntoNoFile)
{
    const Site site;
    RunningSystem system(site.Options(R"(,"retry":"on")" + site.Member("cafile", site.pki.ca) +
                                          ",\"authorization\":\"" + kToken + "\"",
                                      {"--fail-first", "1", "--header", "Authorization"}));
    const mode_t previousMask = ::umask(022); // config.json comes out readable by all
    const bool started = system.Start();
    ::umask(previousMask);
    ASSERT_TRUE(started) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarm(system, 1));
    EXPECT_EQ(system.sink().ReadLine(10s), std::optional<std::string>(kToken + "\t" + Body(1)));
    EXPECT_EQ(system.sink().ReadLine(10s), std::optional<std::string>(kToken + "\t" + Body(1))); // the retry
    ASSERT_TRUE(system.program().WaitForLine(
        [](const std::string &line) { return line.find(" delivered (HTTP 200)") != std::string::npos; }, 10s))
        << system.Diagnostics();
    const std::string output = StopAndReadOutput(system);
    EXPECT_EQ(Occurrences(output, kPermissionWarning), 1u) << output;
    EXPECT_EQ(output.find("e2e-t0ken"), std::string::npos) << output;

    std::vector<std::string> written;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(system.dir().path())) {
        const std::string name = std::filesystem::relative(entry.path(), system.dir().path()).string();
        if (!entry.is_regular_file() || name == "config.json" || name == "scenario.json")
            continue; // the test wrote those
        written.push_back(name);
        EXPECT_EQ(movratest::ReadFileBytes(entry.path()).find("e2e-t0ken"), std::string::npos) << name;
    }
    for (const std::string &name : {"start_" + e2e::Today() + ".log", "data_" + e2e::Today() + ".log",
                                    "demo_" + e2e::Today() + ".json", "respone_" + e2e::Today() + ".txt",
                                    std::string("custody/journal")})
        EXPECT_NE(std::find(written.begin(), written.end(), name), written.end()) << name << " was not looked at";

    // Made private, the file is not said again.
    ASSERT_EQ(::chmod(system.dir().file("config.json").c_str(), 0600), 0);
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    EXPECT_EQ(Occurrences(StopAndReadOutput(system), kPermissionWarning), 0u);
}

} // namespace
