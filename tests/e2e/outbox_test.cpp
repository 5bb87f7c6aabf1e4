// Retries of failed posts ("retry": "on") with the real program, library, host
// simulator and HTTP sink on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <zlib.h>

#include "e2e/system.h"
#include "forwarding/outbox/outboxstore.h"

namespace {

using e2e::Occurrences;
using e2e::RunningSystem;
using e2e::SystemOptions;
using namespace std::chrono_literals;

const char kRetryOn[] = R"(,"retry":"on")";
const char kIdHeader[] = "X-Movra-Alarm-Id";

std::string Line(const std::string &text)
{
    return "\"" + text + "\"\r\n";
}

// The alarm the host sends, numbered so that order and duplicates show.
std::string Alarm(int seq)
{
    return R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6,"seq":)" + std::to_string(seq) +
           "}";
}

// Its post body: the names in place of the codes, in UTF-8.
std::string Body(int seq)
{
    return u8R"(key={"message":"alarm","connect":1,"eventflag":0,"partcode":"仓库","guardcode":"红外探测器","seq":)" +
           std::to_string(seq) + "}";
}

const std::string kFailedPost =
    Line("curl_easy_perform() failed: ") + Line("Couldn't connect to server") + Line("报送报警数据end!");

std::vector<std::string> OutboxNames(const RunningSystem &system)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(system.dir().file("outbox"), ec), end; !ec && it != end;
         it.increment(ec))
        if (const std::string name = it->path().filename().string(); name[0] != '.') // not a write in progress
            names.push_back(name);
    std::sort(names.begin(), names.end());
    return names;
}

// Sends the alarms one at a time, each after the host answered the previous one's
// area request, as a host reports one alarm after another.
void SendAlarms(RunningSystem &system, int first, int count)
{
    for (int seq = first; seq < first + count; ++seq) {
        ASSERT_TRUE(system.host().WriteLine(Alarm(seq)));
        ASSERT_TRUE(system.host().WaitForLine("areainfo connect=1", 10s)) << system.Diagnostics();
    }
}

// Sends alarms to a service that is down and waits until the data log shows the
// failed first post of each.
void SendAlarmsThatFail(RunningSystem &system, int count)
{
    ASSERT_NO_FATAL_FAILURE(SendAlarms(system, 0, count));
    ASSERT_TRUE(RunningSystem::WaitUntil(
        [&] { return Occurrences(system.DayFile("data_", ".log"), kFailedPost) == static_cast<std::size_t>(count); },
        30s))
        << system.Diagnostics();
}

// Reads the program's output (standard error included) until `count` lines hold `part`.
bool WaitForOutputLines(RunningSystem &system, const std::string &part, int count, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (int seen = 0; seen < count;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        if (!system.program().WaitForLine(
                [&](const std::string &line) { return line.find(part) != std::string::npos; }, left))
            return false;
        ++seen;
    }
    return true;
}

// The sink receives the waiting alarms, oldest first, each once with its id and the
// body its first try sent.
void ExpectDeliveredInOrder(RunningSystem &system, const std::vector<std::string> &ids, std::chrono::seconds each)
{
    for (std::size_t seq = 0; seq < ids.size(); ++seq) {
        const auto record = system.sink().ReadLine(each);
        ASSERT_TRUE(record.has_value()) << "alarm " << seq << " not delivered" << system.Diagnostics();
        EXPECT_EQ(*record, ids[seq] + "\t" + Body(static_cast<int>(seq)));
    }
}

// Retries on and the service down when the program starts.
SystemOptions RetryingWhileTheServiceIsDown()
{
    SystemOptions options;
    options.sinkDown = true;
    options.configMembers = kRetryOn;
    return options;
}

void Terminate(RunningSystem &system)
{
    ASSERT_TRUE(system.program().Signal(SIGTERM));
    const auto status = system.program().Wait(2s);
    ASSERT_TRUE(status.has_value()) << "still running 2 s after SIGTERM" << system.Diagnostics();
    EXPECT_TRUE(status->Success()) << "exit code " << status->code << " signal " << status->signal
                                   << system.Diagnostics();
}

// After the program was killed: the sink comes up, the program starts again and
// sends the alarms waiting, in order, each said delivered; then it is ended.
void RestartAndDrain(RunningSystem &system, const std::vector<std::string> &ids)
{
    ASSERT_TRUE(system.BringSinkUp({"--header", kIdHeader})) << system.Diagnostics();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(ExpectDeliveredInOrder(system, ids, 20s));
    ASSERT_TRUE(WaitForOutputLines(system, " delivered (HTTP 200)", static_cast<int>(ids.size()), 10s))
        << system.Diagnostics();
    Terminate(system);
}

// The service is down for 10 s while 50 alarms arrive, then comes up: all 50 reach
// it once, in order, each with the body its first try sent and its id.
TEST(Outbox, FiftyAlarmsWhileTheServiceIsDownAllArriveInOrderOnceItIsUp)
{
    RunningSystem system(RetryingWhileTheServiceIsDown());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    const auto downSince = std::chrono::steady_clock::now();

    constexpr int kAlarms = 50;
    // Every first try fails and is logged as without retries.
    ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, kAlarms));
    ASSERT_EQ(OutboxNames(system).size(), static_cast<std::size_t>(kAlarms));
    const std::vector<std::string> ids = OutboxNames(system);
    for (int seq = 0; seq < kAlarms; ++seq)
        ASSERT_EQ(movratest::ReadFileBytes(system.dir().file("outbox") / ids[seq]), Body(seq)) << ids[seq];

    std::this_thread::sleep_until(downSince + 10s); // the outage lasts 10 s
    ASSERT_TRUE(system.BringSinkUp({"--header", kIdHeader})) << system.Diagnostics();
    // The back-off stands at 8 to 16 s by now.
    ASSERT_NO_FATAL_FAILURE(ExpectDeliveredInOrder(system, ids, 90s));
    ASSERT_TRUE(WaitForOutputLines(system, " delivered (HTTP 200)", kAlarms, 20s)) << system.Diagnostics();
    EXPECT_TRUE(OutboxNames(system).empty());
    Terminate(system);
    EXPECT_FALSE(system.sink().ReadLine(200ms).has_value()) << "an alarm was posted twice";
}

// A service that answers 500 and then 200: the first try is logged and answered as
// always, the retry delivers it; both carry the alarm's id, so a service can tell
// the retry of a post it took from a new alarm.
TEST(Outbox, ServiceAnswering500Then200GetsTheAlarmOnTheRetry)
{
    SystemOptions options;
    options.configMembers = kRetryOn;
    options.sinkArgs = {"--fail-first", "1", "--header", kIdHeader};
    RunningSystem system(options);
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarms(system, 7, 1));

    const auto first = system.sink().ReadLine(10s);
    ASSERT_TRUE(first.has_value()) << system.Diagnostics();
    const std::size_t tab = first->find('\t');
    ASSERT_NE(tab, std::string::npos) << *first;
    const std::string id = first->substr(0, tab);
    EXPECT_FALSE(id.empty()) << *first;
    EXPECT_EQ(first->substr(tab + 1), Body(7));
    const auto retry = system.sink().ReadLine(10s);
    ASSERT_TRUE(retry.has_value()) << system.Diagnostics();
    EXPECT_EQ(*retry, id + "\t" + Body(7));
    ASSERT_TRUE(WaitForOutputLines(system, "alarm " + id + " delivered (HTTP 200)", 1, 10s)) << system.Diagnostics();
    EXPECT_TRUE(OutboxNames(system).empty());
    Terminate(system);

    // The first try's lines and answer are today's: a 500 is no transfer failure.
    const std::string data = system.DayFile("data_", ".log");
    EXPECT_EQ(Occurrences(data, Line("报送报警数据end!")), 1u) << data;
    EXPECT_EQ(Occurrences(data, "curl_easy_perform() failed"), 0u) << data;
    EXPECT_EQ(system.DayFile("respone_", ".txt"), "failed");
    EXPECT_NE(system.program().Transcript().find("alarm " + id + " kept for retry (HTTP 500); 1 alarm waiting"),
              std::string::npos)
        << system.Diagnostics();
}

// Killed while alarms wait: the next start sends them.
TEST(Outbox, AlarmsWaitingWhenTheProgramIsKilledAreDeliveredAfterARestart)
{
    RunningSystem system(RetryingWhileTheServiceIsDown());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, 3));
    ASSERT_EQ(OutboxNames(system).size(), 3u);
    const std::vector<std::string> ids = OutboxNames(system);

    ASSERT_TRUE(system.program().Signal(SIGKILL));
    ASSERT_TRUE(system.program().Wait(10s).has_value());
    ASSERT_TRUE(system.BringSinkUp({"--header", kIdHeader})) << system.Diagnostics();
    ASSERT_TRUE(system.RestartProgram()) << system.Diagnostics();

    ASSERT_NO_FATAL_FAILURE(ExpectDeliveredInOrder(system, ids, 20s));
    ASSERT_TRUE(WaitForOutputLines(system, " delivered (HTTP 200)", 3, 10s)) << system.Diagnostics();
    EXPECT_NE(system.program().Transcript().find("outbox: 3 alarms waiting from an earlier run"), std::string::npos)
        << system.Diagnostics();
    EXPECT_TRUE(OutboxNames(system).empty());
    Terminate(system);
}

// The name an alarm's body is written under before the rename to its id: the id, the
// body's length and its CRC-32 as zlib computes it.
std::string TemporaryName(const std::string &id, const std::string &body)
{
    char crc[9];
    std::snprintf(crc, sizeof crc, "%08lx",
                  crc32(0L, reinterpret_cast<const Bytef *>(body.data()), static_cast<uInt>(body.size())));
    return ".tmp-" + id + "-" + std::to_string(body.size()) + "-" + crc;
}

// Killed between writing an alarm's file and renaming it: the next start finishes the
// rename of a whole file and sends it in its place; a torn one is said and left alone.
TEST(Outbox, AWriteCutOffBeforeItsRenameIsFinishedAtTheNextStart)
{
    RunningSystem system(RetryingWhileTheServiceIsDown());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, 2));
    std::vector<std::string> ids = OutboxNames(system);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(system.program().Signal(SIGKILL));
    ASSERT_TRUE(system.program().Wait(10s).has_value());

    // What such a kill leaves of two more alarms: one written whole, one cut short.
    ids.push_back("29991231T235959.000000Z"); // newer than both kept
    const std::string whole = TemporaryName(ids[2], Body(2));
    const std::string torn = TemporaryName("29991231T235959.000001Z", Body(3));
    movratest::WriteFileBytes(system.dir().file("outbox") / whole, Body(2));
    movratest::WriteFileBytes(system.dir().file("outbox") / torn, Body(3).substr(0, 10));
    ASSERT_NO_FATAL_FAILURE(RestartAndDrain(system, ids));

    const std::string transcript = system.program().Transcript();
    EXPECT_EQ(Occurrences(transcript, "outbox: alarm " + ids[2] + " recovered from "), 1u) << transcript;
    EXPECT_EQ(Occurrences(transcript, "/outbox/" + whole +
                                          ": its write was cut off before the rename, and length and checksum match\n"),
              1u)
        << transcript;
    EXPECT_EQ(Occurrences(transcript, "outbox: left alone: "), 1u) << transcript;
    EXPECT_EQ(Occurrences(transcript, "/outbox/" + torn + " (a torn write: 10 bytes, its name gives " +
                                          std::to_string(Body(3).size()) + ")\n"),
              1u)
        << transcript;
    EXPECT_EQ(Occurrences(transcript, "outbox: 3 alarms waiting from an earlier run"), 1u) << transcript;
    EXPECT_TRUE(OutboxNames(system).empty());
    EXPECT_EQ(movratest::ReadFileBytes(system.dir().file("outbox") / torn), Body(3).substr(0, 10));
    EXPECT_FALSE(system.sink().ReadLine(200ms).has_value()) << "an alarm was posted twice";
}

// Killed at the one moment between writing an alarm's file and renaming it to its id
// (strace, attached to the program, ends it with SIGKILL when it calls rename, which
// only the outbox does): the next start finds the file whole, finishes the rename
// and sends it.
TEST(Outbox, KilledBetweenTheWriteAndTheRenameTheAlarmIsSentAfterARestart)
{
    const char strace[] = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0)
        GTEST_SKIP() << "needs " << strace << " (scripts/install-deps.sh installs it) to kill at the rename";
    RunningSystem system(RetryingWhileTheServiceIsDown());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    movratest::ChildProcess killer;
    movratest::ChildOptions killerOptions;
    killerOptions.mergeStderr = true;
    ASSERT_TRUE(killer.Start(strace,
                             {"-f", "-p", std::to_string(system.program().pid()), "-o", "/dev/null", "-e",
                              "trace=rename", "-e", "inject=rename:signal=KILL"},
                             killerOptions))
        << killer.error();
    if (!killer.WaitForLine([](const std::string &line) { return line.find(" attached") != std::string::npos; },
                            10s))
        GTEST_SKIP() << "strace cannot attach to the program (needs ptrace): " << killer.Transcript();
    ASSERT_TRUE(system.host().WriteLine(Alarm(0)));
    ASSERT_TRUE(system.program().Wait(30s).has_value()) << "not killed at the rename" << system.Diagnostics();
    killer.Wait(10s);

    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(system.dir().file("outbox")))
        left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    // ".tmp-<id>-<length>-<crc32>": the id may hold dashes itself.
    const std::size_t crcDash = left[0].rfind('-');
    const std::string id = left[0].substr(5, left[0].rfind('-', crcDash - 1) - 5);
    EXPECT_EQ(left[0], TemporaryName(id, Body(0)));
    EXPECT_EQ(movratest::ReadFileBytes(system.dir().file("outbox") / left[0]), Body(0));

    ASSERT_NO_FATAL_FAILURE(RestartAndDrain(system, {id}));
    EXPECT_EQ(Occurrences(system.program().Transcript(), "outbox: alarm " + id + " recovered from "), 1u)
        << system.Diagnostics();
    EXPECT_TRUE(std::filesystem::is_empty(system.dir().file("outbox")));
}

// Only regular files are sent: a link named like an id (to a file the program may
// read but must never post) and a file too large to be a body, put in the outbox
// while the program was down, are said once and left where they are, and the alarms
// waiting go out in order around them.
TEST(Outbox, LinksAndFilesTooLargeInTheOutboxAreSaidOnceAndNotSent)
{
    RunningSystem system(RetryingWhileTheServiceIsDown());
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, 2));
    const std::vector<std::string> ids = OutboxNames(system);
    ASSERT_EQ(ids.size(), 2u);
    ASSERT_TRUE(system.program().Signal(SIGKILL));
    ASSERT_TRUE(system.program().Wait(10s).has_value());

    // Both sort before the alarms kept: sent, they would arrive first.
    const std::string link = "20000101T000000.000000Z";
    const std::string tooLarge = "20000101T000000.000001Z";
    movratest::WriteFileBytes(system.dir().file("secret"), "key=root's secret");
    std::filesystem::permissions(system.dir().file("secret"), std::filesystem::perms::owner_read);
    std::filesystem::create_symlink(system.dir().file("secret"), system.dir().file("outbox") / link);
    movratest::WriteFileBytes(system.dir().file("outbox") / tooLarge, "key=");
    std::filesystem::resize_file(system.dir().file("outbox") / tooLarge,
                                 movra::OutboxStore::kMaxBodyBytes + 1); // sparse: takes no room
    ASSERT_NO_FATAL_FAILURE(RestartAndDrain(system, ids));

    const std::string transcript = system.program().Transcript();
    EXPECT_EQ(Occurrences(transcript, "outbox: left alone: "), 2u) << transcript;
    EXPECT_EQ(Occurrences(transcript, "/outbox/" + link + " (a symbolic link; only regular files are sent)\n"), 1u)
        << transcript;
    EXPECT_EQ(Occurrences(transcript, "/outbox/" + tooLarge + " (67108865 bytes; only files up to 67108864 bytes are sent)\n"), 1u)
        << transcript;
    EXPECT_EQ(Occurrences(transcript, "outbox: 2 alarms waiting from an earlier run"), 1u) << transcript;
    EXPECT_EQ(OutboxNames(system), (std::vector<std::string>{link, tooLarge}));
    EXPECT_EQ(system.sink().Transcript().find("secret"), std::string::npos) << system.sink().Transcript();
}

// Without the option, or with it off, a failed post is what it always was: no
// outbox, no retry, nothing more on standard error.
TEST(Outbox, OptionOffMakesNoOutbox)
{
    for (const char *members : {"", R"(,"retry":"off")"}) {
        SCOPED_TRACE(members);
        SystemOptions options;
        options.sinkDown = true;
        options.configMembers = members;
        RunningSystem system(options);
        ASSERT_TRUE(system.Start()) << system.Diagnostics();
        ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, 2));
        Terminate(system);
        EXPECT_FALSE(std::filesystem::exists(system.dir().file("outbox")));
        EXPECT_EQ(system.program().Transcript().find("outbox"), std::string::npos) << system.Diagnostics();
    }
}

// An outbox that cannot be written is reported for every alarm it cannot keep; the
// program goes on and deletes nothing.
TEST(Outbox, UnwritableOutboxIsReportedAndTheChainGoesOn)
{
    RunningSystem system(RetryingWhileTheServiceIsDown());
    movratest::WriteFileBytes(system.dir().file("outbox"), "not a directory");
    ASSERT_TRUE(system.Start()) << system.Diagnostics();
    ASSERT_NO_FATAL_FAILURE(SendAlarmsThatFail(system, 2));
    ASSERT_TRUE(WaitForOutputLines(system, "cannot keep a failed post (Couldn't connect to server) for retry: ", 2, 15s))
        << system.Diagnostics();
    EXPECT_EQ(Occurrences(system.DayFile("demo_", ".json"), "\\\"seq\\\":"), 2u);
    Terminate(system);
    EXPECT_EQ(movratest::ReadFileBytes(system.dir().file("outbox")), "not a directory");
}

} // namespace
