// The members of config.json for posts over HTTPS ("cafile", "clientcert",
// "clientkey", "authorization"): read at start, their mistakes said plainly with the
// file they name, never with the authorization's value, and a file holding that
// value that others can read said on standard error.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "forwarding/alarmchain.h"
#include "shell/configcheck.h"
#include "shell/readconfig.h"
#include "shell/startup.h"
#include "support/tempdir.h"
#include "support/testpki.h"

using movratest::ReadFileBytes;
using movratest::WriteFileBytes;

namespace {

// Follows the HTTPS members of config.json from the document to the running chain. ReadConfigText
// is checked for the problems it words about real certificate files, ConfigReadableByOthers for
// its verdict on a file's mode and group, and ReadConfig with StartChain for the settings that
// reach the chain and the warning on standard error. This value goes into the documents as the
// authorization and is then searched for in the texts produced, so that one which repeats it fails
// the test.
const std::string kSecret = "s3cr3t-t0ken";

// The members follow the url's closing quote directly, so a non-empty argument must begin with a
// comma: ,"cafile":"pki" ends up between the url and the closing brace.
std::string Document(const std::string &members, const std::string &url = "https://127.0.0.1:8443/alarm")
{
    return R"({"ip":"127.0.0.1","port":"8000","url":")" + url + "\"" + members + "}";
}

TEST(TlsConfig, MistakesNameTheMemberAndTheFile)
{
    movratest::TempDir dir;
    // Created inside the temporary directory, so that the relative paths in the cases, such as
    // pki/ca.pem, lead to real files.
    const movratest::TestPki pki(dir.file("pki"));
    // The client's certificate and key in one file, as some tools write them.
    WriteFileBytes(dir.file("pki/client-and-key.pem"),
                   ReadFileBytes(pki.clientCert) + ReadFileBytes(pki.clientKey));
    WriteFileBytes(dir.file("pki/ca.der"), std::string("\x30\x82\x01\x0a", 4) + "binary, not PEM");
    // A certificate whose private key is encrypted. The certificate can be read as usual, so the
    // one problem expected for the pair concerns the key.
    movratest::CertificateRequest locked = movratest::ClientCertificate("locked");
    locked.passphrase = "pass phrase";
    pki.site.Issue(locked, dir.file("pki/locked.pem"), dir.file("pki/locked.key"));
    // This addition is expected after a relative path. An absolute path says by itself where the
    // file is, so the /nowhere/ca.pem case has the reason follow the path at once.
    const std::string here = u8"（相对于工作目录 " + dir.path().string() + u8"）";

    const struct {
        const char *name;
        std::string document;
        std::vector<std::string> said; // one part of each problem, in order; empty: none
    } cases[] = {
        {"all four, good", Document(R"(,"cafile":"pki/ca.pem","clientcert":"pki/client.pem",)"
                                    R"("clientkey":"pki/client.key","authorization":"Bearer )" +
                                    kSecret + "\""),
         {}},
        {"absolute paths, key in the certificate's file",
         Document(R"(,"cafile":")" + pki.ca.string() + R"(","clientcert":")" +
                  dir.file("pki/client-and-key.pem").string() + "\""),
         {}},
        {"cafile missing", Document(R"(,"cafile":"pki/site-ca.pem")"),
         {u8"“cafile” 指定的文件 pki/site-ca.pem" + here + u8" 打不开（No such file or directory）：报警无法通过 HTTPS "
          u8"送达，请检查路径和权限"}},
        {"cafile missing, absolute", Document(R"(,"cafile":"/nowhere/ca.pem")"),
         {u8"“cafile” 指定的文件 /nowhere/ca.pem 打不开（No such file or directory）"}},
        {"cafile a directory", Document(R"(,"cafile":"pki")"), {u8"“cafile” 指定的文件 pki" + here + u8" 打不开（不是普通文件）"}},
        {"cafile not PEM", Document(R"(,"cafile":"pki/ca.der")"),
         {u8"“cafile” 指定的文件 pki/ca.der" + here +
          u8" 里没有 PEM 格式的 CA 证书（找不到 -----BEGIN CERTIFICATE-----）"}},
        {"clientcert without its key", Document(R"(,"clientcert":"pki/client.pem")"),
         {u8"缺少 “clientkey”：“clientcert” 指定的文件 pki/client.pem" + here + u8" 里没有私钥"}},
        {"clientkey alone", Document(R"(,"clientkey":"pki/client.key")"), {u8"有 “clientkey” 却没有 “clientcert”"}},
        {"clientkey with a passphrase", Document(R"(,"clientcert":"pki/locked.pem","clientkey":"pki/locked.key")"),
         {u8"“clientkey” 指定的文件 pki/locked.key" + here + u8" 里的私钥有口令保护，程序用不了"}},
        {"clientkey a certificate", Document(R"(,"clientcert":"pki/client.pem","clientkey":"pki/client.pem")"),
         {u8"里没有 PEM 格式的私钥（找不到 PRIVATE KEY-----）"}},
        {"cafile with an http url", Document(R"(,"cafile":"pki/ca.pem")", "http://127.0.0.1:8080/alarm"),
         {u8"“cafile”、“clientcert” 和 “clientkey” 只对 https:// 地址起作用"}},
        {"authorization with a line break", Document(R"(,"authorization":"Bearer )" + kSecret + R"(\r\nX: 1")"),
         {u8"“authorization” 的值含有换行或其他控制字符，不会发送"}},
        {"authorization without its scheme", Document(R"(,"authorization":")" + kSecret + "\""),
         {u8"“authorization” 的值只有一个词，缺少认证方式"}},
        {"authorization a number", Document(R"(,"authorization":31415926)"),
         {u8"“authorization” 写成了数字，程序当它没写：请加上引号"}},
        {"authorization an array", Document(R"(,"authorization":[")" + kSecret + "\"]"),
         {u8"“authorization” 应为带引号的字符串（Authorization 头的值），现在是数组"}},
        {"capitalised key", Document(R"(,"CAFile":"pki/ca.pem")"), {u8"成员名区分大小写：“CAFile” 应写作 “cafile”"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Works on the text alone, so no config.json is written here; the files named in the text
        // are still looked up on disk.
        const std::vector<std::string> problems = movra::ReadConfigText(c.document).problems;
        // Stops at a different count, both to catch surplus problems and because the loop uses the
        // same index for c.said.
        ASSERT_EQ(problems.size(), c.said.size()) << (problems.empty() ? "" : problems.front());
        for (std::size_t i = 0; i < problems.size(); ++i) {
            EXPECT_NE(problems[i].find(c.said[i]), std::string::npos) << problems[i];
            // The value of "authorization" is never repeated.
            EXPECT_EQ(problems[i].find(kSecret), std::string::npos) << problems[i];
            // The number from the case where the quotes were forgotten. The note for an unquoted
            // port quotes its number, but this member's value has to stay out.
            EXPECT_EQ(problems[i].find("31415926"), std::string::npos) << problems[i];
        }
    }
}

TEST(TlsConfig, ReadableByOthersThanItsOwner)
{
    // The ids are handed over as arguments, so neither group needs to exist on the machine. What
    // counts is whether the file's group equals the program's.
    const gid_t own = 1001, other = 100;
    const struct {
        const char *name;
        mode_t mode;
        gid_t group;
        bool said;
    } cases[] = {
        {"owner only", 0600, other, false},
        {"owner read only", 0400, other, false},
        {"the program's own group", 0640, own, false},
        {"another group", 0640, other, true},
        {"another group may write only", 0620, other, false},
        {"everyone", 0644, own, true},
        {"others but not the group", 0604, own, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Mode bits as stat() gives them, file type included. An empty result means there is
        // nothing to warn of. Group read matters if the group is a foreign one: 0640 is quiet for
        // own and reported for other. Read for everyone is reported in either case, and write
        // without read (0620) is not.
        const std::string line = movra::ConfigReadableByOthers(S_IFREG | c.mode, c.group, own);
        EXPECT_EQ(!line.empty(), c.said) << line;
    }
    // Group 0 is used because its name, root, is the same on Linux systems. The message shows the
    // permission bits as 0644 and leaves out the file type.
    const std::string line = movra::ConfigReadableByOthers(S_IFREG | 0644, 0, own);
    EXPECT_EQ(line, "config.json: holds \"authorization\" but can be read by others than its owner (mode 0644, group "
                    "root): make it private with chmod 600, or chmod 640 with the program's own group as the "
                    "file's group");
}

// The four members are read as the others are, and the file holding "authorization"
// is looked at where a link in the working directory leads.
TEST(TlsConfig, ReadAtStartWithAWordOnAFileOthersCanRead)
{
    movratest::TempDir dir;
    const std::string members = R"(,"cafile":"ca.pem","clientcert":"c.pem","clientkey":"c.key","authorization":"Bearer )" +
                                kSecret + "\"";
    const struct {
        const char *name;
        std::string members;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"private", members, 0600, false},
        {"others can read", members, 0644, true},
        {"others can read, no authorization in it", R"(,"cafile":"ca.pem")", 0644, false},
    };
    std::filesystem::create_directory(dir.file("etc"));
    // config.json is a link, so the mode that has to be judged is that of etc/site.json and not
    // the link's own.
    std::filesystem::create_symlink(dir.file("etc/site.json"), dir.file("config.json"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFileBytes(dir.file("etc/site.json"), Document(c.members));
        // Set explicitly after writing, since the mode of a newly created file depends on the
        // umask and a later write keeps the mode of the round before.
        ASSERT_EQ(::chmod(dir.file("etc/site.json").c_str(), c.mode), 0);
        const movra::Config config = movra::ReadConfig();
        movra::AlarmChain chain(config.settings);
        ::testing::internal::CaptureStderr();
        // The warning is expected from StartChain, so standard error is captured around this call;
        // Stop() comes after the capture has ended.
        movra::StartChain(chain, config, movra::StartOptions());
        const std::string said = ::testing::internal::GetCapturedStderr();
        chain.Stop();
        // Position 0 asks that the warning be the very first thing written, not merely contained
        // in the output.
        EXPECT_EQ(said.find("config.json: holds \"authorization\" but can be read by others than its owner (mode 0644"),
                  c.warned ? 0u : std::string::npos)
            << said;
        EXPECT_EQ(said.find(kSecret), std::string::npos);
        EXPECT_EQ(chain.Target().caFile, "ca.pem");
        // The last case has no certificate pair and no authorization, so there is nothing to
        // compare for it.
        if (c.members == members) {
            EXPECT_EQ(chain.Target().clientCert, "c.pem");
            EXPECT_EQ(chain.Target().clientKey, "c.key");
            EXPECT_EQ(chain.Target().authorization, "Bearer " + kSecret);
        }
    }
}

} // namespace
