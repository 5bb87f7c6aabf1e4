// The man pages against the programs: each page documents exactly the options its
// program's --help lists (the simulator's page also its standard-input commands), and
// man reads each page without a warning, as lintian runs it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/childprocess.h"
#include "support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using Names = std::set<std::string>;

constexpr std::chrono::milliseconds kWait = 20s;

const char *const kPrograms[] = {"MovraClientDemo", "movra-service", "movra-log", "movra-sink", "movra-hostsim"};

std::string EnvOr(const char *name, const char *fallback)
{
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

std::string ManPagePath(const std::string &program)
{
    return EnvOr("MOVRA_SOURCE_DIR", ".") + "/packaging/man/" + program + ".1";
}

// Everything a command writes (standard error with it) and its exit status.
struct Output {
    std::string text;
    int status = -1;
};

Output RunToEnd(const std::string &command, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {})
{
    movratest::ChildProcess child;
    movratest::ChildOptions options;
    options.stdinFromDevNull = true;
    options.mergeStderr = true;
    options.extraEnv = env;
    Output output;
    if (!child.Start(command, args, options)) {
        output.text = child.error();
        return output;
    }
    while (const std::optional<std::string> line = child.ReadLine(kWait))
        output.text += *line + "\n";
    const std::optional<movratest::ExitStatus> status = child.Wait(kWait);
    output.status = status && status->exited ? status->code : -1;
    return output;
}

// The lines of one section of a page (from ".SH NAME" to the next ".SH").
std::vector<std::string> Section(const std::string &page, const std::string &name)
{
    std::vector<std::string> lines;
    std::istringstream in(page);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + name;
            continue;
        }
        if (inside)
            lines.push_back(line);
    }
    return lines;
}

// The roff line as the reader sees its words: no font changes, \- as a hyphen.
std::string Plain(std::string line)
{
    line = std::regex_replace(line, std::regex(R"(\\f[BIRP])"), "");
    line = std::regex_replace(line, std::regex(R"(\\-)"), "-");
    return line;
}

// The words of `text` that are options: "-h", "--keep-days", not "UTF-8".
Names OptionsIn(const std::string &text)
{
    static const std::regex option(R"((?:^|[\s\[|,("])(--?[A-Za-z][A-Za-z0-9-]*))");
    Names found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option); it != std::sregex_iterator(); ++it)
        found.insert((*it)[1].str());
    return found;
}

// The heads of a section's tagged paragraphs: the line after each ".TP".
std::string TaggedHeads(const std::vector<std::string> &section)
{
    std::string heads;
    for (std::size_t i = 0; i + 1 < section.size(); ++i)
        if (section[i] == ".TP")
            heads += Plain(section[i + 1]) + "\n";
    return heads;
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += Plain(line) + "\n";
    return text;
}

std::string Listed(const Names &names)
{
    std::string text;
    for (const std::string &name : names)
        text += " " + name;
    return text;
}

TEST(ManPages, DocumentTheOptionsTheirProgramsHelpLists)
{
    const std::string bin = EnvOr("MOVRA_BIN_DIR", "bin");
    for (const std::string program : kPrograms) {
        SCOPED_TRACE(program);
        const Output help = RunToEnd(bin + "/" + program, {"--help"});
        ASSERT_EQ(help.status, 0) << help.text;
        const Names helpOptions = OptionsIn(help.text);
        ASSERT_TRUE(helpOptions.count("--help")) << help.text;

        const std::string page = movratest::ReadFileBytes(ManPagePath(program));
        ASSERT_FALSE(page.empty()) << ManPagePath(program);
        const Names described = OptionsIn(TaggedHeads(Section(page, "OPTIONS")));
        EXPECT_EQ(described, helpOptions) << "the page:" << Listed(described) << "\n--help:" << Listed(helpOptions);
        const Names synopsis = OptionsIn(Joined(Section(page, "SYNOPSIS")));
        for (const std::string &option : synopsis)
            EXPECT_TRUE(helpOptions.count(option)) << option << " in the synopsis is no option of " << program;
    }
}

TEST(ManPages, DescribeEveryCommandTheSimulatorTakes)
{
    const Output help = RunToEnd(EnvOr("MOVRA_BIN_DIR", "bin") + "/movra-hostsim", {"--help"});
    ASSERT_EQ(help.status, 0) << help.text;
    static const std::regex command(R"((?:^|\n)  (@[a-z]+))");
    Names listed;
    for (auto it = std::sregex_iterator(help.text.begin(), help.text.end(), command); it != std::sregex_iterator();
         ++it)
        listed.insert((*it)[1].str());
    ASSERT_GE(listed.size(), 5u) << help.text;

    const std::string heads =
        TaggedHeads(Section(movratest::ReadFileBytes(ManPagePath("movra-hostsim")), "DESCRIPTION"));
    static const std::regex head(R"((?:^|\n)\.B[IR]? "?(@[a-z]+))");
    Names described;
    for (auto it = std::sregex_iterator(heads.begin(), heads.end(), head); it != std::sregex_iterator(); ++it)
        described.insert((*it)[1].str());
    EXPECT_EQ(described, listed) << "the page:" << Listed(described) << "\n--help:" << Listed(listed);
}

// What lintian's groff check does: man formats each page with warnings on.
TEST(ManPages, FormatWithoutAWarning)
{
    if (::access("/usr/bin/man", X_OK) != 0)
        GTEST_SKIP() << "needs man (package man-db)";
    for (const std::string program : kPrograms) {
        SCOPED_TRACE(program);
        const Output said = RunToEnd(
            "/bin/sh", {"-c", "man --warnings -E UTF-8 -l -Tutf8 -Z \"$0\" 2>&1 >/dev/null", ManPagePath(program)},
            {"LC_ALL=C.UTF-8", "MANROFFSEQ=", "MANWIDTH=80"});
        EXPECT_EQ(said.status, 0);
        EXPECT_EQ(said.text, "");
    }
}

} // namespace
