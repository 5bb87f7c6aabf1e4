// The outbox of failed posts: durable files, the back-off, and the sender against a
// real HTTP service on loopback.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "forwarding/outbox.h"
#include "forwarding/outboxstore.h"
#include "httpcapture.h"
#include "support/tempdir.h"

using movra::Outbox;
using movra::OutboxStore;
using movratest::CaptureServer;
using movratest::ReadFileBytes;
using movratest::TempDir;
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

bool WaitUntil(const std::function<bool()> &predicate, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(5ms); // the service keeps no readiness to wait on
    }
    return true;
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

TEST(Outbox, PostFailureNamesWhatWentWrong)
{
    struct Case {
        int result;
        long status;
        std::string failure;
    };
    const Case cases[] = {
        {CURLE_OK, 200, ""},
        {CURLE_OK, 204, ""},
        {CURLE_OK, 299, ""},
        {CURLE_OK, 302, "HTTP 302"},
        {CURLE_OK, 404, "HTTP 404"},
        {CURLE_OK, 500, "HTTP 500"},
        {CURLE_OK, 0, "HTTP 0"},
        {CURLE_COULDNT_CONNECT, 0, "Couldn't connect to server"},
        {CURLE_OPERATION_TIMEDOUT, 200, "Timeout was reached"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(movra::PostFailure(c.result, c.status), c.failure) << c.result << " " << c.status;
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
