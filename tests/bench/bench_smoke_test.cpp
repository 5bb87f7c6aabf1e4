// A tiny run of movra-bench: the whole program under the preloaded double, the bare
// baselines and the table, and the idle memory by mapping. Only that it runs and
// prints every row is checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/childprocess.h"

namespace {

using namespace std::chrono_literals;

TEST(BenchSmoke, PrintsEveryRowOfTheTable)
{
    const char *bin = std::getenv("MOVRA_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    movratest::ChildProcess bench;
    movratest::ChildOptions options;
    options.stdinFromDevNull = true;
    options.mergeStderr = true;
    ASSERT_TRUE(bench.Start(std::string(bin) + "/movra-bench", {"--smoke", "--profile"}, options)) << bench.error();
    while (bench.ReadLine(240s)) {
    }
    const auto status = bench.Wait(10s);
    ASSERT_TRUE(status.has_value()) << bench.Transcript();
    EXPECT_TRUE(status->Success()) << bench.Transcript();

    const std::string table = bench.Transcript();
    for (const char *row : {"| intake, ", "| alarm → POST arrival, p50 |", "| alarm → POST arrival, p99 |",
                            "| start-up to the start log closed |", "| peak RSS idle |", "| RSS added by "})
        EXPECT_NE(table.find(row), std::string::npos) << row << " missing from:\n" << table;
    // The program's own code is resident and the bare window's executable is tiny,
    // so the profile always has the executables' row, and its total.
    for (const char *row : {"| (the executable) | ", "| all | "})
        EXPECT_NE(table.find(row), std::string::npos) << row << " missing from:\n" << table;
}

} // namespace
