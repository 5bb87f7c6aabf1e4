// config.json as the real program reads it at start: something in its place that is
// no file to read (a directory, a FIFO, a device, a file far too large), and the file
// the package installs, whose every member carries a comment. The program must
// start, say what is wrong on standard error, and end on SIGTERM.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "e2e/system.h"
#include "shell/configcheck.h"

namespace {

using namespace std::chrono_literals;

bool StartsWith(const std::string &text, const std::string &prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

// A document that configures a host, padded with blanks to `size` bytes.
std::string Padded(std::size_t size)
{
    const std::string document = R"({"ip":"127.0.0.1","port":"1","timeout":"100","url":"http://127.0.0.1:9/alarm"})";
    return document + std::string(size - document.size(), ' ');
}

struct StartOutcome {
    std::string problem; // the configuration problem said on standard error, empty when none
    std::string connect; // the line saying the host could not be reached
    std::string startLog;
};

// Runs the program in `dir` until its start-up is over, then ends it with SIGTERM.
StartOutcome StartAndEnd(const movratest::TempDir &dir)
{
    StartOutcome outcome;
    movratest::ChildProcess program;
    if (!program.Start(e2e::BinDir() + "/MovraClientDemo", {"--headless"}, {dir.path().string(), {}, true, true})) {
        ADD_FAILURE() << program.error();
        return outcome;
    }
    // The connection is tried after the configuration is read: once it is said, so are the problems.
    const auto connect = program.WaitForLine(
        [&](const std::string &l) {
            if (StartsWith(l, u8"配置问题："))
                outcome.problem += l;
            return StartsWith(l, u8"未能连接报警主机");
        },
        20s);
    EXPECT_TRUE(connect) << program.Transcript();
    outcome.connect = connect.value_or("");
    EXPECT_TRUE(program.Signal(SIGTERM));
    const auto status = program.Wait(10s);
    if (!status) {
        ADD_FAILURE() << "still running after SIGTERM\n" << program.Transcript();
        return outcome;
    }
    EXPECT_TRUE(status->Success()) << "exit code " << status->code << " signal " << status->signal << "\n"
                                   << program.Transcript();
    outcome.startLog = movratest::ReadFileBytes(dir.file("start_" + e2e::Today() + ".log"));
    return outcome;
}

TEST(Config, WhatIsNoFileToReadIsSaidAndLeavesTheSettingsEmpty)
{
    struct Case {
        const char *name;
        std::function<void(const std::filesystem::path &config)> make;
        std::string said; // the problem's beginning on standard error
    };
    const Case cases[] = {
        {"a directory", [](const std::filesystem::path &config) { std::filesystem::create_directory(config); },
         u8"配置问题：config.json 不是普通文件（是目录），程序不读它，所有设置都为空"},
        // Opening it waits for a writer unless the program asks not to.
        {"a FIFO nobody writes", [](const std::filesystem::path &config) { ASSERT_EQ(::mkfifo(config.c_str(), 0644), 0); },
         u8"配置问题：config.json 不是普通文件（是命名管道）"},
        // Endless zeros: read whole, it filled memory without end.
        {"a link to /dev/zero",
         [](const std::filesystem::path &config) { std::filesystem::create_symlink("/dev/zero", config); },
         u8"配置问题：config.json 不是普通文件（是字符设备）"},
        {"one byte over the cap",
         [](const std::filesystem::path &config) {
             movratest::WriteFileBytes(config, Padded(movra::kConfigMaxBytes + 1));
         },
         u8"配置问题：config.json 有 1048577 字节，超过上限 1048576 字节（1 MiB），程序不读它"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        movratest::TempDir dir(false);
        c.make(dir.file("config.json"));
        const StartOutcome outcome = StartAndEnd(dir);
        EXPECT_TRUE(StartsWith(outcome.problem, c.said)) << outcome.problem;
        // Nothing was read: no address for the host, and the start log as for a file
        // that cannot be opened.
        EXPECT_EQ(outcome.connect.find("127.0.0.1"), std::string::npos) << outcome.connect;
        EXPECT_NE(outcome.startLog.find(Line("open config.json!") + Line("Error opening file")), std::string::npos)
            << outcome.startLog;
    }
}

TEST(Config, FileOfTheLargestSizeIsRead)
{
    movratest::TempDir dir(false);
    movratest::WriteFileBytes(dir.file("config.json"), Padded(movra::kConfigMaxBytes));
    const StartOutcome outcome = StartAndEnd(dir);
    EXPECT_EQ(outcome.problem, "");
    EXPECT_TRUE(StartsWith(outcome.connect, u8"未能连接报警主机 127.0.0.1:1：")) << outcome.connect;
    EXPECT_NE(outcome.startLog.find(Line("open config.json!") + Line("tarq_zavik_client_init success!")),
              std::string::npos)
        << outcome.startLog;
}

// The installed file with the port unquoted: the advice quotes the value alone, not
// the comment after it.
TEST(Config, UnquotedPortInTheInstalledFileIsAdvisedWithoutItsComment)
{
    const char *source = std::getenv("MOVRA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::string installed = movratest::ReadFileBytes(std::filesystem::path(source) / "packaging" / "config.json");
    const std::string quoted = R"("port": "9300",)";
    const std::size_t at = installed.find(quoted);
    ASSERT_NE(at, std::string::npos) << installed;
    installed.replace(at, quoted.size(), R"("port": 9300,)");
    const std::size_t lineEnd = installed.find('\n', at);
    ASSERT_NE(installed.substr(at, lineEnd - at).find("//"), std::string::npos) << "the port's comment";

    movratest::TempDir dir(false);
    movratest::WriteFileBytes(dir.file("config.json"), installed);
    EXPECT_EQ(StartAndEnd(dir).problem,
              u8"配置问题：“port” 写成了数字 9300，程序当它没写：请加上引号，写成 \"port\": \"9300\"");
}

// Runs the service with `args` in `dir` to its end; its status and all it said.
struct Ended {
    int status = -1;
    std::string output;
};
Ended RunService(const movratest::TempDir &dir, const std::vector<std::string> &args)
{
    movratest::ChildProcess program;
    Ended ended;
    if (!program.Start(e2e::BinDir() + "/movra-service", args, {dir.path().string(), {}, true, true})) {
        ADD_FAILURE() << program.error();
        return ended;
    }
    while (program.ReadLine(20s)) {
    }
    const auto status = program.Wait(20s);
    EXPECT_TRUE(status && status->exited) << program.Transcript();
    ended.status = status && status->exited ? status->code : -1;
    ended.output = program.Transcript();
    return ended;
}

// --check-config says what the program would say at start, each mistake a line,
// and its status tells whether there is any; the file the package installs has none.
TEST(CheckConfig, SaysEveryMistakeTheProgramWouldSayAndFailsOnAny)
{
    const char *source = std::getenv("MOVRA_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string installed = movratest::ReadFileBytes(std::filesystem::path(source) / "packaging" / "config.json");
    struct Case {
        const char *name;
        std::string content; // empty: no file
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said; // each a line of the output
    } cases[] = {
        {"the installed file", installed, {"--check-config", "config.json"}, 0, {"config.json: no mistakes"}},
        {"mistakes of members and values",
         R"({"ip":"127.0.0.1","port":8000,"url":"","retry":"yes"})",
         {"--check-config"},
         1,
         {u8"配置问题：“port” 写成了数字 8000，程序当它没写：请加上引号，写成 \"port\": \"8000\"",
          u8"配置问题：“url” 是空的：报警不会转发，请填写接收报警的 HTTP 地址",
          "config.json: \"retry\" is \"yes\"; only \"on\" turns retries of failed posts on",
          "config.json: 3 mistakes\n"}},
        {"a file that does not parse", "{\"ip\": }", {"--check-config=config.json"}, 1, {"config.json: 1 mistake\n"}},
        {"a token others may read",
         R"({"ip":"h","port":"1","url":"http://h/","authorization":"Bearer t"})",
         {"--check-config"},
         1,
         {"config.json: holds \"authorization\" but can be read by others than its owner (mode 0644, group ",
          "config.json: 1 mistake\n"}},
        {"a file that is not there", "", {"--check-config", "absent.json"}, 1,
         {"absent.json: No such file or directory", "absent.json: 1 mistake"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        movratest::TempDir dir(false);
        if (!c.content.empty()) {
            movratest::WriteFileBytes(dir.file("config.json"), c.content);
            ::chmod(dir.file("config.json").c_str(), 0644);
        }
        const Ended ended = RunService(dir, c.args);
        EXPECT_EQ(ended.status, c.status) << ended.output;
        for (const std::string &line : c.said)
            EXPECT_NE(ended.output.find(line), std::string::npos) << line << "\n---\n" << ended.output;
        // Only checked: nothing is started, logged or made.
        EXPECT_FALSE(std::filesystem::exists(dir.file("start_" + e2e::Today() + ".log")));
    }
}

// --require-config (the units give it): a configuration that gives the service
// nothing to do ends it at once with status 78 and a line saying why; one with
// mistakes that still names a host and a URL does not.
TEST(RequireConfig, AServiceWithNothingToDoEndsWithStatus78)
{
    struct Case {
        const char *name;
        std::string content; // empty: no file
        std::string why;     // empty: the service runs
    } cases[] = {
        {"no file", "", "config.json cannot be read"},
        {"no JSON", "{", "config.json is no JSON object the program can read"},
        {"an unquoted port", R"({"ip":"127.0.0.1","port":8000,"url":"http://127.0.0.1:9/"})",
         "config.json names no alarm host to connect to (\"ip\" and \"port\", quoted)"},
        {"no url", R"({"ip":"127.0.0.1","port":"8000"})", "config.json names no URL to post alarms to (\"url\")"},
        {"a mistake that leaves it usable", R"({"ip":"127.0.0.1","port":"9","url":"http://127.0.0.1:9/","retry":"x"})",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        movratest::TempDir dir(false);
        if (!c.content.empty())
            movratest::WriteFileBytes(dir.file("config.json"), c.content);
        if (c.why.empty()) {
            movratest::ChildProcess program;
            ASSERT_TRUE(program.Start(e2e::BinDir() + "/movra-service", {"--require-config"},
                                      {dir.path().string(), {}, true, true}));
            EXPECT_TRUE(program.WaitForLine(
                [](const std::string &l) { return StartsWith(l, u8"未能连接报警主机 127.0.0.1:"); }, 20s))
                << program.Transcript();
            ASSERT_TRUE(program.Signal(SIGTERM));
            const auto status = program.Wait(10s);
            ASSERT_TRUE(status);
            EXPECT_TRUE(status->Success()) << program.Transcript();
            continue;
        }
        const Ended ended = RunService(dir, {"--require-config"});
        EXPECT_EQ(ended.status, 78) << ended.output;
        const std::string line = e2e::BinDir() + "/movra-service: " + c.why +
                                 ": nothing to do, so it ends (status 78); fix the file (" + e2e::BinDir() +
                                 "/movra-service --check-config FILE says every mistake) and start it again\n";
        EXPECT_NE(ended.output.find(line), std::string::npos) << line << "---\n" << ended.output;
    }
}

} // namespace
