// The program's command line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/commandline.h"

namespace {

// One command line and what parsing it must give. The program name is left out of args, since the
// test adds it, and an empty error means the line was accepted.
struct Case {
    std::vector<const char *> args;
    bool headless, help, version;
    std::string error;
    // Rows that leave this out expect 0, so the rows with a rejected --keep-days also check that
    // no part of the bad number is stored.
    int keepDays = 0;
};

class CommandLineTest : public ::testing::TestWithParam<Case> {};

TEST_P(CommandLineTest, Parses)
{
    // The first element takes the place of the program name, so the options start at index 1 as
    // they do in main.
    std::vector<const char *> argv{"MovraClientDemo"};
    argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
    // Unlike main's argv this array has no null pointer at its end, so the count is what bounds
    // it.
    const movra::CommandLine line = movra::ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.headless, GetParam().headless);
    EXPECT_EQ(line.help, GetParam().help);
    EXPECT_EQ(line.version, GetParam().version);
    EXPECT_EQ(line.error, GetParam().error);
    EXPECT_EQ(line.keepDays, GetParam().keepDays);
}

// The rows also fix some less obvious rules. With "-x" and "--y" the first unknown option is the
// one reported, and --headless read before it stays set. The argument after --keep-days is taken
// as its value even when it starts with a dash, as "-1" does. Both 0 and 36500 are accepted, while
// 36501 is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(Case{{}, false, false, false, ""}, Case{{"--headless"}, true, false, false, ""},
                      Case{{"--help"}, false, true, false, ""}, Case{{"-h"}, false, true, false, ""},
                      Case{{"--version"}, false, false, true, ""}, Case{{"-V"}, false, false, true, ""},
                      Case{{"--headles"}, false, false, false, "unknown option: --headles"},
                      Case{{"--headless", "-x", "--y"}, true, false, false, "unknown option: -x"},
                      Case{{"config.json"}, false, false, false, "unexpected argument: config.json"},
                      Case{{"--headless", "--keep-days", "30"}, true, false, false, "", 30},
                      Case{{"--keep-days=7", "--headless"}, true, false, false, "", 7},
                      Case{{"--keep-days", "0"}, false, false, false, "", 0},
                      Case{{"--keep-days=36500"}, false, false, false, "", 36500},
                      Case{{"--keep-days"}, false, false, false, "--keep-days needs a number of days from 0 to 36500"},
                      Case{{"--keep-days="}, false, false, false,
                           "--keep-days needs a number of days from 0 to 36500, not ''"},
                      Case{{"--keep-days", "-1"}, false, false, false,
                           "--keep-days needs a number of days from 0 to 36500, not '-1'"},
                      Case{{"--keep-days", "7d"}, false, false, false,
                           "--keep-days needs a number of days from 0 to 36500, not '7d'"},
                      Case{{"--keep-days=36501"}, false, false, false,
                           "--keep-days needs a number of days from 0 to 36500, not '36501'"}));

TEST(CommandLineTexts, UsageNamesEveryOptionAndVersionHasTheNumber)
{
    const std::string usage = movra::UsageText("MovraClientDemo");
    for (const char *option : {"--headless", "--keep-days", "--help", "--version"})
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    // Searching backwards from position 0 can match at the very start alone, so this tests for the
    // prefix, blank included.
    EXPECT_EQ(movra::VersionText().rfind("MovraClientDemo ", 0), 0u);
}

} // namespace

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class ScopedEnvironment {
public:
    // A null value unsets the variable, while "" sets it to an empty text. The old value is copied
    // before the change because getenv's pointer may not survive a later setenv. Each name should
    // appear once in the list: a second entry would save the value set by the first.
    ScopedEnvironment(std::initializer_list<std::pair<const char *, const char *>> values)
    {
        for (const auto &[name, value] : values) {
            const char *old = std::getenv(name);
            m_saved.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto &[name, value] : m_saved) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // An empty optional means the variable was not set, which is kept apart from one set to an
    // empty text.
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(DisplayAvailable, NeedsADisplayOrAnExplicitPlatform)
{
    {
        // The object needs a name: an unnamed temporary would restore the environment at the end
        // of its own statement, before the check.
        const ScopedEnvironment none{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
        EXPECT_FALSE(movra::DisplayAvailable());
    }
    {
        // A DISPLAY that is set but empty must count the same as none.
        const ScopedEnvironment empty{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
        EXPECT_FALSE(movra::DisplayAvailable());
    }
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        // Clears all three variables on each pass, so the one set next is shown to be enough by
        // itself. As all three names are saved here, the destructor also undoes the plain setenv
        // below.
        const ScopedEnvironment one{{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"QT_QPA_PLATFORM", nullptr}};
        setenv(name, "x", 1);
        EXPECT_TRUE(movra::DisplayAvailable()) << name;
    }
}

} // namespace
