// The outbox of failed posts: durable files, the back-off, and the sender against a
// real HTTP service on loopback.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "forwarding/outbox/outbox.h"
#include "forwarding/outbox/outboxstore.h"
#include "logging/daystamp.h"
#include "httpcapture.h"
#include "support/tempdir.h"
#include "support/waituntil.h"

using movra::Outbox;
using movra::OutboxStore;
using movratest::CaptureServer;
using movratest::ReadFileBytes;
using movratest::TempDir;
using movratest::WaitUntil;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> Names(const std::filesystem::path &directory)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// What a callback of the outbox was told, in order; it may be called on any thread.
template <typename Value> class Told {
public:
    std::function<void(const Value &)> Sink()
    {
        return [this](const Value &value) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_told.push_back(value);
        };
    }
    std::vector<Value> All() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_told;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Value> m_told;
};

// Journal lines, as the program would write them to standard error.
class JournalLines : public Told<std::string> {
public:
    movra::Outbox::Journal Sink()
    {
        return [sink = Told<std::string>::Sink()](movra::JournalPriority, const std::string &line) { sink(line); };
    }
    std::vector<std::string> Lines() const { return All(); }
    std::size_t Count(const std::string &part) const
    {
        const std::vector<std::string> lines = Lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string &line) { return line.find(part) != std::string::npos; }));
    }
};

// Every status the outbox told, as the status line would get them.
using ToldStatuses = Told<movra::OutboxStatus>;

const std::vector<std::string> kBodies = {
    u8R"(key={"message":"alarm","partcode":"仓库","guardcode":"红外探测器"})",
    u8R"(key={"message":"alarm","partcode":"a & b + 100%","guardcode":"="})",
    "key=" + std::string(8000, 'x'), // near the form size the test service accepts
};

TEST(OutboxStore, KeepsEachBodyWholeUnderAnIdThatSortsInKeepingOrder)
{
    TempDir dir;
    OutboxStore store("outbox");
    std::vector<std::string> ids;
    for (const std::string &body : kBodies) {
        std::string id;
        ASSERT_EQ(store.Keep(body, id), "");
        EXPECT_TRUE(OutboxStore::IsId(id)) << id;
        ids.push_back(id);
    }
    // Only the finished files: no temporary name is left behind.
    EXPECT_EQ(Names(dir.file("outbox")), ids);
    for (std::size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ(ReadFileBytes(dir.file("outbox") / ids[i]), kBodies[i]) << ids[i];

    // An unfinished write and a foreign name are not alarms and are not touched.
    movratest::WriteFileBytes(dir.file("outbox") / (".tmp-" + ids[0]), "key={\"half");
    movratest::WriteFileBytes(dir.file("outbox") / "note for me.txt", "x");
    std::string error;
    EXPECT_EQ(store.Waiting(error), ids);
    EXPECT_EQ(error, "");
    EXPECT_EQ(store.Strays(), (std::vector<std::string>{".tmp-" + ids[0], "note for me.txt"}));

    ASSERT_TRUE(store.Remove(ids[1], error)) << error;
    EXPECT_EQ(store.Waiting(error), (std::vector<std::string>{ids[0], ids[2]}));
}

// Entries named like ids that are no file to send, each with why, in a folder "outbox"
// of the working directory; they sort before every id kept now. The link points at a
// file only its owner may read.
const std::vector<OutboxStore::Skipped> kNoFilesToSend = {
    {"20000101T000000.000000Z", "a symbolic link; only regular files are sent"},
    {"20000101T000000.000001Z", "67108865 bytes; only files up to 67108864 bytes are sent"},
    {"20000101T000000.000002Z", "not a regular file; only regular files are sent"}, // a directory
    {"20000101T000000.000003Z", "not a regular file; only regular files are sent"}, // a FIFO
};
const char kSecret[] = "root's secret";

void PlantNoFilesToSend(const TempDir &dir)
{
    std::filesystem::create_directories(dir.file("outbox"));
    movratest::WriteFileBytes(dir.file("secret"), kSecret);
    std::filesystem::permissions(dir.file("secret"), std::filesystem::perms::owner_read);
    const auto entry = [&dir](std::size_t i) { return dir.file("outbox") / kNoFilesToSend[i].id; };
    std::filesystem::create_symlink(dir.file("secret"), entry(0));
    movratest::WriteFileBytes(entry(1), "");
    std::filesystem::resize_file(entry(1), OutboxStore::kMaxBodyBytes + 1); // sparse: takes no room
    std::filesystem::create_directory(entry(2));
    ASSERT_EQ(::mkfifo(entry(3).c_str(), 0600), 0);
}

// "ID (why)" of each, as the journal names them.
std::vector<std::string> Described(const std::vector<OutboxStore::Skipped> &skipped)
{
    std::vector<std::string> described;
    for (const OutboxStore::Skipped &entry : skipped)
        described.push_back(entry.id + " (" + entry.why + ")");
    return described;
}

// Only regular files up to the largest body are alarms to send: a link (to a file
// the program may read but should never post), a directory, a FIFO (reading it would
// wait for ever) and a file too large to be a body are left out, and reading one
// by its id is refused too, in case it took a waiting file's place.
TEST(OutboxStore, OnlyRegularFilesUpToTheLargestBodyAreSent)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(PlantNoFilesToSend(dir));
    OutboxStore store("outbox");
    std::string kept;
    ASSERT_EQ(store.Keep(kBodies[0], kept), "");
    const std::string largest = "20000101T000000.000009Z";
    movratest::WriteFileBytes(dir.file("outbox") / largest, "");
    std::filesystem::resize_file(dir.file("outbox") / largest, OutboxStore::kMaxBodyBytes);

    std::string error;
    std::vector<OutboxStore::Skipped> skipped;
    EXPECT_EQ(store.Waiting(error, &skipped), (std::vector<std::string>{largest, kept}));
    EXPECT_EQ(error, "");
    EXPECT_EQ(Described(skipped), Described(kNoFilesToSend));
    EXPECT_TRUE(store.Strays().empty()) << ::testing::PrintToString(store.Strays());

    for (const OutboxStore::Skipped &entry : kNoFilesToSend) {
        std::string body = "left from before";
        EXPECT_FALSE(store.Read(entry.id, body, error)) << entry.id;
        EXPECT_EQ(error, "not sending " + store.Directory() + "/" + entry.id + ": " + entry.why);
        EXPECT_EQ(body, "");
    }
    std::string body;
    ASSERT_TRUE(store.Read(largest, body, error)) << error;
    EXPECT_EQ(body.size(), OutboxStore::kMaxBodyBytes);
    ASSERT_TRUE(store.Read(kept, body, error)) << error;
    EXPECT_EQ(body, kBodies[0]);
}

TEST(OutboxStore, IdsAreUtcTimesWithMicroseconds)
{
    EXPECT_EQ(OutboxStore::IdForMicros(0), "19700101T000000.000000Z");
    EXPECT_EQ(OutboxStore::IdForMicros(1765793730123456LL), "20251215T101530.123456Z");
    for (const char *name : {"", ".tmp-20251215T101530.123456Z", "a b", "x\r\nHost: evil", "a/b"})
        EXPECT_FALSE(OutboxStore::IsId(name)) << name;
}

// Keep writes a body under ".tmp-<id>-<length>-<crc32>" before the rename: the
// check value of the standard CRC-32 (as gzip and zlib compute it) pins the name.
TEST(OutboxStore, TemporaryNamesGiveTheBodysLengthAndCrc32)
{
    EXPECT_EQ(OutboxStore::TemporaryName("20261215T101530.123456Z", "123456789"),
              ".tmp-20261215T101530.123456Z-9-cbf43926");
    EXPECT_EQ(OutboxStore::TemporaryName("20261215T101530.123456Z", ""), ".tmp-20261215T101530.123456Z-0-00000000");
    EXPECT_FALSE(OutboxStore::IsId(OutboxStore::TemporaryName("20261215T101530.123456Z", "x")));
}

// A crash between the write and the rename leaves the temporary file. The next start
// renames it to its id when it holds the whole body its name gives, and otherwise
// leaves it where it is and says why; nothing else in the outbox is touched.
TEST(OutboxStore, InterruptedWritesAreRecoveredWhenWholeAndLeftAloneOtherwise)
{
    TempDir dir;
    const std::filesystem::path outbox = dir.file("outbox");
    std::filesystem::create_directories(outbox);
    const std::string body = "123456789"; // CRC-32 cbf43926
    struct Case {
        std::string id;
        std::string content; // of the temporary file named for `body`
        std::string why;     // empty: recovered
    };
    const std::vector<Case> cases = {
        {"20261215T000000.000001Z", body, ""},
        {"20261215T000000.000002Z", "12345", "a torn write: 5 bytes, its name gives 9"},
        {"20261215T000000.000003Z", "", "a torn write: 0 bytes, its name gives 9"},
        {"20261215T000000.000004Z", "1234567890", "a torn write: 10 bytes, its name gives 9"},
        {"20261215T000000.000005Z", "123456780", "a torn write: checksum b2288182, its name gives cbf43926"},
        {"20261215T000000.000006Z", body, "alarm 20261215T000000.000006Z is waiting already"},
        {"20261215T000000.000007Z", "", "not a regular file"}, // a directory
    };
    for (const Case &c : cases) {
        const std::filesystem::path temporary = outbox / OutboxStore::TemporaryName(c.id, body);
        if (c.why == "not a regular file")
            std::filesystem::create_directory(temporary);
        else
            movratest::WriteFileBytes(temporary, c.content);
    }
    movratest::WriteFileBytes(outbox / cases[5].id, "someone's alarm");
    // A write of a run before names gave length and checksum, and a foreign name.
    movratest::WriteFileBytes(outbox / ".tmp-20261215T000000.000000Z", "123");
    movratest::WriteFileBytes(outbox / "note for me.txt", "x");

    OutboxStore store("outbox");
    std::string error;
    const std::vector<OutboxStore::Interrupted> found = store.RecoverInterrupted(error);
    EXPECT_EQ(error, "");
    ASSERT_EQ(found.size(), cases.size());
    std::vector<std::string> strays = {".tmp-20261215T000000.000000Z"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string name = OutboxStore::TemporaryName(cases[i].id, body);
        EXPECT_EQ(found[i].name, name);
        EXPECT_EQ(found[i].id, cases[i].id);
        EXPECT_EQ(found[i].why, cases[i].why) << name;
        if (!cases[i].why.empty())
            strays.push_back(name);
    }
    strays.push_back("note for me.txt");
    EXPECT_EQ(ReadFileBytes(outbox / cases[0].id), body);
    EXPECT_EQ(ReadFileBytes(outbox / cases[5].id), "someone's alarm");
    EXPECT_EQ(ReadFileBytes(outbox / OutboxStore::TemporaryName(cases[1].id, body)), "12345");
    EXPECT_EQ(store.Waiting(error), (std::vector<std::string>{cases[0].id, cases[5].id}));
    EXPECT_EQ(store.Strays(), strays);

    // The next start finds the same torn writes and says the same of them.
    const std::vector<OutboxStore::Interrupted> again = store.RecoverInterrupted(error);
    ASSERT_EQ(again.size(), cases.size() - 1);
    EXPECT_EQ(again[0].why, cases[1].why);
    EXPECT_EQ(store.Waiting(error), (std::vector<std::string>{cases[0].id, cases[5].id}));
}

// An outbox that cannot be written says why and leaves what is there alone.
TEST(OutboxStore, UnwritableOutboxIsReportedAndNothingIsDeleted)
{
    TempDir dir;
    movratest::WriteFileBytes(dir.file("outbox"), "someone's file");
    OutboxStore store("outbox");
    std::string id;
    const std::string problem = store.Keep(kBodies[0], id);
    EXPECT_NE(problem.find("Not a directory"), std::string::npos) << problem;
    EXPECT_EQ(id, "");
    EXPECT_EQ(ReadFileBytes(dir.file("outbox")), "someone's file");
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"outbox"});
}

TEST(Outbox, RetryDelayDoublesFromOneSecondToAMinuteWithJitterBelow)
{
    struct Case {
        int failures;
        double jitter;
        std::chrono::milliseconds delay;
    };
    const Case cases[] = {
        {1, 1.0, 1s},     {2, 1.0, 2s},      {3, 1.0, 4s},      {6, 1.0, 32s},      {7, 1.0, 60s},
        {40, 1.0, 60s},   {1, 0.0, 800ms},   {7, 0.0, 48s},     {3, 0.5, 3600ms},   {0, 1.0, 1s},
        {2, 7.0, 2s},     {2, -1.0, 1600ms}, {100000, 1.0, 60s},
    };
    for (const Case &c : cases)
        EXPECT_EQ(movra::RetryDelay(c.failures, c.jitter), c.delay) << c.failures << " failures, jitter " << c.jitter;
    EXPECT_EQ(movra::RetryDelay(3, 1.0, 10ms), 40ms);
}

// What an earlier run left goes out at once, oldest first, each body as it was kept
// and named by its id; a file goes only after the service took it.
TEST(Outbox, SendsLeftoversOldestFirstWithTheirIdsAndRemovesThem)
{
    TempDir dir;
    std::vector<std::string> ids;
    {
        OutboxStore earlierRun("outbox");
        for (const std::string &body : kBodies) {
            std::string id;
            ASSERT_EQ(earlierRun.Keep(body, id), "");
            ids.push_back(id);
        }
    }
    CaptureServer service(200, "ok");
    JournalLines journal;
    ToldStatuses statuses;
    Outbox outbox("outbox", service.url(), journal.Sink(), statuses.Sink());
    outbox.Start();
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == kBodies.size(); }, 20s))
        << ::testing::PrintToString(journal.Lines());
    outbox.Stop();

    const std::vector<movratest::CapturedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), kBodies.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].contentType, "application/x-www-form-urlencoded");
        EXPECT_EQ(requests[i].headers.at("x-movra-alarm-id"), ids[i]);
        EXPECT_EQ(requests[i].body, kBodies[i]) << i;
    }
    EXPECT_TRUE(Names(dir.file("outbox")).empty());
    EXPECT_EQ(journal.Count("3 alarms waiting from an earlier run"), 1u);
    EXPECT_EQ(outbox.Status().waiting, 0u);
    EXPECT_EQ(outbox.Status().lastRetry, "HTTP 200");

    // The status line saw the count go down one alarm at a time, from what was left.
    std::vector<std::size_t> counts;
    for (const movra::OutboxStatus &status : statuses.All())
        if (counts.empty() || counts.back() != status.waiting)
            counts.push_back(status.waiting);
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 2, 1, 0}));
    ASSERT_FALSE(statuses.All().empty());
    EXPECT_EQ(statuses.All().back().lastRetry, "HTTP 200");
}

// A backlog of alarms kept over an hour ago (an outbox copied back from another
// machine, a long outage before this start) gives one "still waiting after an hour"
// line naming how many and the oldest, not one per file; one that passes the hour
// later gets a line of its own.
TEST(Outbox, ABacklogPastTheHourIsSaidInOneLine)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("outbox"));
    const std::int64_t twoHoursAgo = movra::SteadyWallMicros() - 2 * 3600 * 1000000LL;
    std::vector<std::string> ids;
    for (int i = 0; i < 400; ++i) {
        ids.push_back(OutboxStore::IdForMicros(twoHoursAgo + i));
        movratest::WriteFileBytes(dir.file("outbox/" + ids.back()), kBodies[0]);
    }
    CaptureServer service(503, "busy");
    JournalLines journal;
    Outbox outbox("outbox", service.url(), journal.Sink());
    outbox.Start();
    // The first retry fails after the look at the ages: the line, if any, is said by then.
    ASSERT_TRUE(WaitUntil([&] { return journal.Count("retry of alarm ") + journal.Count(" failed (HTTP 503)") > 0; }, 20s))
        << ::testing::PrintToString(journal.Lines());
    outbox.Stop();
    EXPECT_EQ(journal.Count("still waiting after an hour"), 1u) << ::testing::PrintToString(journal.Lines());
    EXPECT_EQ(journal.Count("400 alarms still waiting after an hour, the oldest " + ids.front() +
                            " (last retry: none yet); 400 alarms waiting"),
              1u)
        << ::testing::PrintToString(journal.Lines());
}

// A program killed while keeping alarms: one write was cut off between the write and
// the rename, another in the middle. At start the whole one is finished and sent in
// its place among the alarms waiting; the torn one, and one written before names
// gave length and checksum, are said and left where they are.
TEST(Outbox, StartFinishesWholeInterruptedWritesAndSendsThemInOrder)
{
    TempDir dir;
    std::vector<std::string> ids(3);
    std::string torn;
    {
        OutboxStore earlierRun("outbox");
        ASSERT_EQ(earlierRun.Keep(kBodies[0], ids[0]), "");
        ids[1] = earlierRun.NewId();
        ASSERT_EQ(earlierRun.Keep(kBodies[2], ids[2]), "");
        torn = earlierRun.NewId();
    }
    const std::filesystem::path folder = dir.file("outbox");
    const std::string cutOff = OutboxStore::TemporaryName(ids[1], kBodies[1]);
    const std::string tornName = OutboxStore::TemporaryName(torn, kBodies[1]);
    const std::string oldName = ".tmp-20000101T000000.000000Z";
    movratest::WriteFileBytes(folder / cutOff, kBodies[1]);
    movratest::WriteFileBytes(folder / tornName, kBodies[1].substr(0, 20));
    movratest::WriteFileBytes(folder / oldName, kBodies[1]);

    CaptureServer service(200, "ok");
    JournalLines journal;
    Outbox outbox("outbox", service.url(), journal.Sink());
    outbox.Start();
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == ids.size(); }, 20s))
        << ::testing::PrintToString(journal.Lines());
    outbox.Stop();

    const std::vector<movratest::CapturedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), ids.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].headers.at("x-movra-alarm-id"), ids[i]);
        EXPECT_EQ(requests[i].body, kBodies[i]) << i;
    }
    const std::string directory = outbox.Store().Directory() + "/";
    const std::vector<std::string> lines = journal.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{
                  "alarm " + ids[1] + " recovered from " + directory + cutOff +
                      ": its write was cut off before the rename, and length and checksum match",
                  "left alone: " + directory + tornName + " (a torn write: 20 bytes, its name gives " +
                      std::to_string(kBodies[1].size()) + ")",
                  "left alone: " + directory + oldName + " (not an alarm id; an unfinished write)",
                  "3 alarms waiting from an earlier run; sending them now",
              }));
    EXPECT_EQ(Names(dir.file("outbox")), (std::vector<std::string>{oldName, tornName}));
}

// A thousand alarms left by an earlier run all go out once, oldest first, and the
// alarms kept while they go follow in order. The count each delivery reports is
// the number still to send.
TEST(Outbox, AThousandAlarmsAndThoseKeptMeanwhileAllArriveOnceInOrder)
{
    TempDir dir;
    constexpr std::size_t kLeftovers = 1000;
    constexpr std::size_t kKept = 3;
    std::vector<std::string> bodies;
    std::filesystem::create_directories(dir.file("outbox"));
    for (std::size_t i = 0; i < kLeftovers; ++i) {
        bodies.push_back("key={\"seq\":" + std::to_string(i) + "}");
        movratest::WriteFileBytes(dir.file("outbox") / OutboxStore::IdForMicros(1765793730000000LL + i), bodies.back());
    }
    CaptureServer service(200, "ok");
    JournalLines journal;
    ToldStatuses statuses;
    Outbox outbox("outbox", service.url(), journal.Sink(), statuses.Sink());
    outbox.Start();
    ASSERT_TRUE(WaitUntil([&] { return !service.Requests().empty(); }, 20s));
    for (std::size_t i = 0; i < kKept; ++i) {
        bodies.push_back("key={\"seq\":\"kept " + std::to_string(i) + "\"}");
        ASSERT_TRUE(outbox.AfterFirstTry(bodies.back(), "HTTP 503"));
    }
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == bodies.size(); }, 120s))
        << journal.Count(" delivered (HTTP 200)") << " of " << bodies.size();
    outbox.Stop();

    EXPECT_EQ(service.Bodies(), bodies);
    EXPECT_TRUE(Names(dir.file("outbox")).empty());
    EXPECT_EQ(outbox.Status().waiting, 0u);
    std::vector<std::string> sentIds;
    for (const movratest::CapturedRequest &request : service.Requests())
        sentIds.push_back("alarm " + request.headers.at("x-movra-alarm-id") + " delivered (HTTP 200) ");
    std::vector<std::string> deliveredIds;
    for (const std::string &line : journal.Lines())
        if (const std::size_t end = line.find(" delivered (HTTP 200) "); end != std::string::npos)
            deliveredIds.push_back(line.substr(0, end + 22));
    EXPECT_EQ(deliveredIds, sentIds);
    ASSERT_FALSE(statuses.All().empty());
    EXPECT_EQ(statuses.All().back().waiting, 0u);

    // Two threads write the journal, so a delivery's line may come just after a kept
    // alarm's line though its count was taken before; from the second delivery after
    // the last alarm was kept, each count is exact.
    const std::vector<std::string> lines = journal.Lines();
    std::size_t lastKept = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(" kept for retry (HTTP 503); ") != std::string::npos)
            lastKept = i;
    std::size_t delivered = 0;
    std::size_t checked = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].find(" delivered (HTTP 200) ") == std::string::npos)
            continue;
        const std::size_t left = bodies.size() - ++delivered;
        if (i > lastKept && ++checked >= 2) {
            EXPECT_EQ(lines[i].substr(lines[i].rfind("; ")),
                      "; " + std::to_string(left) + (left == 1 ? " alarm waiting" : " alarms waiting"))
                << lines[i];
        }
    }
}

// A file put in by hand while nothing waits is sent when the sender next looks at
// the outbox: here when a first try fails, in id order with that alarm.
TEST(Outbox, AFilePutInByHandIsSentWhenTheSenderNextLooks)
{
    TempDir dir;
    CaptureServer service(200, "ok");
    JournalLines journal;
    Outbox outbox("outbox", service.url(), journal.Sink());
    outbox.Start();
    // Moved in whole, as the guide says: the sender may look at any moment.
    movratest::WriteFileBytes(dir.file("by-hand"), kBodies[2]);
    std::filesystem::rename(dir.file("by-hand"), dir.file("outbox") / "20000101T000000.000000Z");
    ASSERT_TRUE(outbox.AfterFirstTry(kBodies[0], "HTTP 503"));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == 2; }, 20s))
        << ::testing::PrintToString(journal.Lines());
    outbox.Stop();
    EXPECT_EQ(service.Bodies(), (std::vector<std::string>{kBodies[2], kBodies[0]}));
    EXPECT_EQ(journal.Count("20000101T000000.000000Z delivered (HTTP 200)"), 1u)
        << ::testing::PrintToString(journal.Lines());
    EXPECT_TRUE(Names(dir.file("outbox")).empty());
}

// Entries that are no file to send are said once each on the journal, never posted,
// and left where they are, while the alarms around them go out.
TEST(Outbox, EntriesThatAreNoFileToSendAreSaidOnceAndLeftAlone)
{
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(PlantNoFilesToSend(dir));
    std::vector<std::string> ids(1);
    ASSERT_EQ(OutboxStore("outbox").Keep(kBodies[0], ids[0]), "");
    CaptureServer service(200, "ok");
    JournalLines journal;
    Outbox outbox("outbox", service.url(), journal.Sink());
    outbox.Start();
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == 1; }, 20s))
        << ::testing::PrintToString(journal.Lines());
    // Another alarm fails its first try and goes out on a retry: the sender looks
    // at the outbox again and again meanwhile.
    ASSERT_TRUE(outbox.AfterFirstTry(kBodies[1], "HTTP 503"));
    ASSERT_TRUE(WaitUntil([&] { return journal.Count(" delivered (HTTP 200)") == 2; }, 20s))
        << ::testing::PrintToString(journal.Lines());
    outbox.Stop();

    const std::vector<movratest::CapturedRequest> requests = service.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, kBodies[0]);
    EXPECT_EQ(requests[1].body, kBodies[1]);
    EXPECT_EQ(journal.Count("left alone: "), kNoFilesToSend.size()) << ::testing::PrintToString(journal.Lines());
    std::vector<std::string> left;
    for (const std::string &entry : Described(kNoFilesToSend)) {
        EXPECT_EQ(journal.Count("left alone: " + outbox.Store().Directory() + "/" + entry), 1u) << entry;
        left.push_back(entry.substr(0, entry.find(' ')));
    }
    EXPECT_EQ(Names(dir.file("outbox")), left);
    EXPECT_EQ(journal.Count("1 alarm waiting from an earlier run"), 1u);
}

// A failed first try is kept; while the service refuses, the file stays, the status
// says why and the journal says it once, not once per try.
TEST(Outbox, FailedFirstTryWaitsWhileTheServiceRefuses)
{
    TempDir dir;
    CaptureServer service(503, "busy");
    JournalLines journal;
    ToldStatuses statuses;
    Outbox outbox("outbox", service.url(), journal.Sink(), statuses.Sink());
    outbox.Start();
    ASSERT_TRUE(outbox.AfterFirstTry(kBodies[1], "HTTP 503"));
    ASSERT_TRUE(WaitUntil([&] { return service.Requests().size() >= 2; }, 20s)); // about 1 s, then 2 s

    outbox.Stop();
    const std::vector<std::string> names = Names(dir.file("outbox"));
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(ReadFileBytes(dir.file("outbox") / names[0]), kBodies[1]);
    for (const movratest::CapturedRequest &request : service.Requests()) {
        EXPECT_EQ(request.body, kBodies[1]);
        EXPECT_EQ(request.headers.at("x-movra-alarm-id"), names[0]);
    }
    EXPECT_EQ(outbox.Status().waiting, 1u);
    EXPECT_EQ(outbox.Status().lastRetry, "HTTP 503");
    EXPECT_EQ(journal.Count("alarm " + names[0] + " kept for retry (HTTP 503); 1 alarm waiting"), 1u);
    EXPECT_EQ(journal.Count("retry of alarm " + names[0] + " failed (HTTP 503)"), 1u);
    ASSERT_FALSE(statuses.All().empty());
    EXPECT_EQ(statuses.All().back().waiting, 1u);
    EXPECT_EQ(statuses.All().back().lastRetry, "HTTP 503");
}

// A delivered first try keeps nothing; with retries on and the service up, no file.
TEST(Outbox, DeliveredFirstTryKeepsNothing)
{
    TempDir dir;
    JournalLines journal;
    Outbox outbox("outbox", "http://127.0.0.1:9/alarm", journal.Sink());
    outbox.Start();
    EXPECT_TRUE(outbox.AfterFirstTry(kBodies[0], ""));
    outbox.Stop();
    EXPECT_TRUE(Names(dir.file("outbox")).empty());
    EXPECT_TRUE(journal.Lines().empty());
}

// Stopping does not wait for a retry's 3-second limit: the program's shutdown bound
// is 2 seconds. The alarm stays for the next start.
TEST(Outbox, StopCutsARetryInFlightShortAndKeepsTheFile)
{
    TempDir dir;
    CaptureServer slowService(200, "ok", 60s);
    {
        OutboxStore earlierRun("outbox");
        std::string id;
        ASSERT_EQ(earlierRun.Keep(kBodies[0], id), "");
    }
    JournalLines journal; // outlives the outbox: its sink writes into it
    Outbox outbox("outbox", slowService.url(), journal.Sink());
    outbox.Start();
    ASSERT_TRUE(WaitUntil([&] { return slowService.Requests().size() == 1; }, 20s));
    const auto start = std::chrono::steady_clock::now();
    outbox.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(Names(dir.file("outbox")).size(), 1u);
}

// An outbox that cannot be written: the failure is reported, nothing is deleted,
// and the program goes on.
TEST(Outbox, UnwritableOutboxIsReportedAtStartAndForEachAlarm)
{
    TempDir dir;
    movratest::WriteFileBytes(dir.file("outbox"), "someone's file");
    JournalLines journal;
    ToldStatuses statuses;
    Outbox outbox("outbox", "http://127.0.0.1:9/alarm", journal.Sink(), statuses.Sink());
    outbox.Start();
    EXPECT_FALSE(outbox.AfterFirstTry(kBodies[0], "Couldn't connect to server"));
    EXPECT_FALSE(outbox.AfterFirstTry(kBodies[1], "Couldn't connect to server"));
    outbox.Stop();
    EXPECT_EQ(journal.Count("Not a directory; failed posts cannot be kept for retry"), 1u);
    EXPECT_EQ(journal.Count("cannot keep a failed post (Couldn't connect to server) for retry: "), 2u);
    EXPECT_NE(outbox.Status().problem.find("Not a directory"), std::string::npos);
    ASSERT_FALSE(statuses.All().empty());
    EXPECT_EQ(statuses.All().back().problem, outbox.Status().problem);
    EXPECT_EQ(ReadFileBytes(dir.file("outbox")), "someone's file");
}

} // namespace
