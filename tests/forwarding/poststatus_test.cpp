// Every post's outcome reaches the status board: counts, the last result and its
// time, and one event line each, against a real HTTP service on loopback.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "httpcapture.h"
#include "logging/daystamp.h"
#include "forwarding/alarmchain.h"
#include "support/logexpect.h"
#include "support/chainaccess.h"
#include "support/tempdir.h"

namespace {

// Runs one chain through a fixed list of posts and, after each, checks a snapshot of its status
// and the newest event line against that step's expected values. EventLines is the listener that
// gathers the event texts, in order, for the whole run. Chain, status and listener are shared by
// the steps, so the order of the steps is part of the test.
class EventLines : public movra::StatusListener {
public:
    void OnStatusChanged() override {}
    void OnStatusEvent(const movra::JournalEntry &event) override { lines.push_back(event.text); }
    std::vector<std::string> lines;
};

TEST(PostStatus, EachPostIsCountedWithItsOutcome)
{
    const std::time_t now = movratest::LocalTime(2016, 3, 5, 14, 7, 9);
    movra::SetClockForTesting([now] { return now; });
    movratest::TempDir dir;
    movra::AlarmChain chain;
    EventLines events;
    chain.Status().AddListener(&events);

    movratest::CaptureServer accepting(200, "ok");
    movratest::CaptureServer failing(503, "busy");
    const movratest::RefusingPort refusing;

    struct Step {
        const char *name;
        std::string url;
        bool unwritableResponse;
        // Running totals, not one step's share: the 503 in the second step expects 1 and 1,
        // because the first step's success still counts.
        unsigned long long forwarded, failed;
        bool delivered;
        long httpStatus;
        std::string failure, event;
    };
    const Step steps[] = {
        {"accepted", accepting.url(), false, 1, 0, true, 200, "", u8"报警已转发：HTTP 200"},
        {"refused by the service", failing.url(), false, 1, 1, false, 503, "HTTP 503", u8"报警转发失败：HTTP 503"},
        {"nothing listening", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/alarm", false, 1, 2, false,
         0, "Couldn't connect to server", u8"报警转发失败：Couldn't connect to server"},
        // The answer cannot be kept, but the alarm is still posted and counted as forwarded.
        {"no response file", accepting.url(), true, 2, 2, true, 200, "", u8"报警已转发：HTTP 200"},
        {"accepted again", accepting.url(), false, 3, 2, true, 200, "", u8"报警已转发：HTTP 200"},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        // Clears what the step before left: create_directory fails on a regular file, and the
        // directory made for the fourth step would still block the fifth.
        std::filesystem::remove_all(dir.file("respone_20160305.txt"));
        if (step.unwritableResponse)
            std::filesystem::create_directory(dir.file("respone_20160305.txt"));
        movratest::Inside(chain).m_strUrl = step.url;
        movratest::Inside(chain).m_dataLog.Open("data_", ".log", now);
        movratest::Inside(chain).ReportAlarm(R"({"n":1})");
        movratest::Inside(chain).m_dataLog.Close();

        const movra::StatusFacts facts = chain.Status().Snapshot();
        EXPECT_EQ(facts.alarmsForwarded, step.forwarded);
        EXPECT_EQ(facts.alarmsFailed, step.failed);
        EXPECT_TRUE(facts.lastPost.made);
        EXPECT_EQ(facts.lastPost.delivered, step.delivered);
        EXPECT_EQ(facts.lastPost.httpStatus, step.httpStatus);
        EXPECT_EQ(facts.lastPost.failure, step.failure);
        EXPECT_EQ(facts.lastPost.when, now);
        // An assertion that ends the test, since back() on an empty vector is undefined.
        ASSERT_FALSE(events.lines.empty());
        EXPECT_EQ(events.lines.back(), step.event);
    }
    // Comparing only the newest line would miss a post that reported twice; the total shows one
    // line for each step.
    EXPECT_EQ(events.lines.size(), std::size(steps));
    // events is declared after chain and so destroyed first; the chain must not be left holding
    // its address.
    chain.Status().RemoveListener(&events);
    movra::SetClockForTesting({});
}

} // namespace
