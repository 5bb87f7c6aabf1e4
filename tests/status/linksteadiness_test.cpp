// Which of the library's lost and restored notices the operator is told of, step by
// step on a made-up clock: a link that drops within 30 s of coming back is said to
// be unsteady once, and once more when it has held one state for 30 s.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "status/linksteadiness.h"

namespace {

using movra::LinkSteadiness;
using Say = LinkSteadiness::Say;

// Feeds made-up sequences of notices to a LinkSteadiness and checks, after each one, what it tells
// the operator, whether the link counts as unsteady and when that would end. Times are
// milliseconds from an arbitrary origin, so 30 s limits are tested to the millisecond without
// waiting. Steps of a case build on each other, and each case starts with a new object.
enum class Notice { Lost, Restored, Settle };

struct Step {
    Notice notice;
    int atMs;
    Say say;
    // While the link is unsteady this is the time of the last lost or restored notice plus 30000:
    // a loss at 30199 gives 60199.
    std::optional<int> deadlineMs; // when an unsteady link settles; none while steady
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

TEST(LinkSteadiness, StepByStep)
{
    // Exactly 30 s counts as having held: restored at 1000 and lost at 31000 is an ordinary loss,
    // while 200 and 30199 are 29999 apart and make the link unsteady. Each further notice moves
    // the deadline, from 30210 to 30610, 30615 and 31415, so a Settle at 30615 comes too early.
    // The Settle that ends it says which state held, and the next quick drop is reported as
    // unsteady again.
    const Case cases[] = {
        {"drops of a link that held are said each time",
         {{Notice::Lost, 0, Say::Lost, {}},
          {Notice::Restored, 1000, Say::Restored, {}},
          {Notice::Settle, 90000, Say::Nothing, {}},
          {Notice::Lost, 31000, Say::Lost, {}},
          {Notice::Restored, 31200, Say::Restored, {}},
          {Notice::Lost, 61200, Say::Lost, {}}}},
        {"the first drop after start-up is an ordinary one",
         {{Notice::Lost, 0, Say::Lost, {}}, {Notice::Restored, 200, Say::Restored, {}}}},
        {"a drop 30 s less a millisecond after the restore is unsteady",
         {{Notice::Lost, 0, Say::Lost, {}},
          {Notice::Restored, 200, Say::Restored, {}},
          {Notice::Lost, 30199, Say::Unsteady, 60199}}},
        {"flapping is said once, then the link holds",
         {{Notice::Lost, 0, Say::Lost, {}},
          {Notice::Restored, 200, Say::Restored, {}},
          {Notice::Lost, 210, Say::Unsteady, 30210},
          {Notice::Restored, 610, Say::Nothing, 30610},
          {Notice::Lost, 615, Say::Nothing, 30615},
          {Notice::Restored, 1415, Say::Nothing, 31415},
          {Notice::Settle, 30615, Say::Nothing, 31415}, // the old deadline: not yet
          {Notice::Settle, 31414, Say::Nothing, 31415},
          {Notice::Settle, 31415, Say::SteadyUp, {}},
          {Notice::Settle, 90000, Say::Nothing, {}},
          {Notice::Lost, 90000, Say::Lost, {}},
          {Notice::Restored, 90200, Say::Restored, {}},
          {Notice::Lost, 90300, Say::Unsteady, 120300}}},
        {"flapping ends with the host away",
         {{Notice::Lost, 0, Say::Lost, {}},
          {Notice::Restored, 200, Say::Restored, {}},
          {Notice::Lost, 300, Say::Unsteady, 30300},
          {Notice::Restored, 700, Say::Nothing, 30700},
          {Notice::Lost, 710, Say::Nothing, 30710},
          {Notice::Settle, 30710, Say::SteadyDown, {}},
          {Notice::Restored, 45000, Say::Restored, {}},
          {Notice::Lost, 80000, Say::Lost, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new object per case, because the verdict depends on the notices it has already seen.
        LinkSteadiness link;
        const LinkSteadiness::Clock::time_point start; // any origin
        for (const Step &step : c.steps) {
            SCOPED_TRACE("at " + std::to_string(step.atMs) + " ms");
            const auto at = start + std::chrono::milliseconds(step.atMs);
            const Say said = step.notice == Notice::Lost       ? link.Lost(at)
                             : step.notice == Notice::Restored ? link.Restored(at)
                                                               : link.Settle(at);
            EXPECT_EQ(said, step.say);
            // A deadline exists exactly while the link is unsteady; a caller can rely on one to
            // know the other.
            EXPECT_EQ(link.Unsteady(), step.deadlineMs.has_value());
            std::optional<int> deadlineMs;
            // Dereferencing an empty optional is undefined, so the conversion is done for a set
            // deadline and deadlineMs otherwise stays empty.
            if (link.Deadline())
                deadlineMs = static_cast<int>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(*link.Deadline() - start).count());
            EXPECT_EQ(deadlineMs, step.deadlineMs);
        }
    }
}

} // namespace
