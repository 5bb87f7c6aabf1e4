// The program's command line.
#include <gtest/gtest.h>

#include <vector>

#include "shell/commandline.h"

namespace {

struct Case {
    std::vector<const char *> args;
    bool headless, help, version;
    std::string error;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Parses)
{
    std::vector<const char *> argv{"MovraClientDemo"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    const movra::CommandLine line = movra::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.headless, GetParam().headless);
    EXPECT_EQ(line.help, GetParam().help);
    EXPECT_EQ(line.version, GetParam().version);
    EXPECT_EQ(line.error, GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(Case{{}, false, false, false, ""}, Case{{"--headless"}, true, false, false, ""},
                      Case{{"--help"}, false, true, false, ""}, Case{{"-h"}, false, true, false, ""},
                      Case{{"--version"}, false, false, true, ""}, Case{{"-V"}, false, false, true, ""},
                      Case{{"--headles"}, false, false, false, "unknown option: --headles"},
                      Case{{"--headless", "-x", "--y"}, true, false, false, "unknown option: -x"},
                      Case{{"config.json"}, false, false, false, "unexpected argument: config.json"}));

TEST(CommandLineTexts, UsageNamesEveryOptionAndVersionHasTheNumber)
{
    const std::string usage = movra::UsageText("MovraClientDemo");
    for (const char *option : {"--headless", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    EXPECT_EQ(movra::VersionText().rfind("MovraClientDemo ", 0), 0u);
}

} // namespace
