// The waiting clock's thread: a check when woken, a check by each moment it is told
// of, and no check (so no wait for the chain's lock) when told of a later moment.
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding/waitingclock.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A check that, like the chain's, takes the message lock, and notes when it ran.
class Checks {
public:
    std::optional<movra::SteadyTime> Run(movra::SteadyTime now)
    {
        std::lock_guard<std::mutex> chain(chainLock);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times.push_back(now);
        return m_next;
    }
    std::vector<movra::SteadyTime> Times() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }
    void SetNext(std::optional<movra::SteadyTime> next)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = next;
    }
    // Waits (with a deadline) until the clock has checked `count` times.
    bool WaitForCount(std::size_t count) const
    {
        const auto deadline = Clock::now() + 10s;
        while (Clock::now() < deadline) {
            if (Times().size() >= count)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    std::mutex chainLock;

private:
    mutable std::mutex m_mutex;
    std::vector<movra::SteadyTime> m_times;
    std::optional<movra::SteadyTime> m_next;
};

class WaitingClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clock.Start([this](movra::SteadyTime now) { return checks.Run(now); });
        ASSERT_TRUE(checks.WaitForCount(1)); // every start looks once
    }
    void TearDown() override { clock.Stop(); }

    Checks checks;
    movra::WaitingClock clock;
};

TEST_F(WaitingClockTest, WakeChecksAtOnceAndWakeByChecksNotBeforeTheMoment)
{
    clock.Wake();
    ASSERT_TRUE(checks.WaitForCount(2));

    const movra::SteadyTime due = Clock::now() + 300ms;
    clock.WakeBy(due);
    clock.WakeBy(due + 1h); // later than what the clock means to look by: no change
    ASSERT_TRUE(checks.WaitForCount(3));
    EXPECT_GE(checks.Times()[2], due);
}

TEST_F(WaitingClockTest, AnEarlierMomentShortensTheWaitForTheCheckedOne)
{
    checks.SetNext(Clock::now() + 1h);
    clock.Wake();
    ASSERT_TRUE(checks.WaitForCount(2));
    checks.SetNext(std::nullopt);
    const movra::SteadyTime due = Clock::now() + 200ms;
    clock.WakeBy(due);
    ASSERT_TRUE(checks.WaitForCount(3));
    EXPECT_GE(checks.Times()[2], due);
}

// The chain tells the clock of a new alarm while it holds its message lock: the
// clock must not start a check that waits for that lock. Stop returns only once no
// check is in progress, so it would wait as long as the lock is held.
TEST_F(WaitingClockTest, WakeByRunsNoCheckThatWaitsForTheCallersLock)
{
    std::unique_lock<std::mutex> chain(checks.chainLock);
    clock.WakeBy(Clock::now() + 1h);
    auto stopped = std::async(std::launch::async, [this] { clock.Stop(); });
    const bool stoppedWhileHeld = stopped.wait_for(10s) == std::future_status::ready;
    chain.unlock();
    stopped.wait();
    EXPECT_TRUE(stoppedWhileHeld);
    EXPECT_EQ(checks.Times().size(), 1u);
}

} // namespace
