/*
 * Turns the arguments into a CommandLine, answers the help, version and error cases itself, and
 * supplies the usage text and a few facts about the surroundings. ReadCommandLine is the entry: it
 * parses, prints what is due and sets an exit status if the program should stop there. The option
 * parsers share the loop index and move it on when they use up a separate value. Parsing goes on
 * after a mistake, but only the first one is kept for the message.
 */
#include "shell/commandline.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace movra {

namespace {

// Also keeps the value well within int, so the narrowing cast in ParseKeepDays loses nothing.
constexpr long kMostKeepDays = 36500;

// The value of option `name` at argv[i]: "NAME VALUE" (i advances past it) or
// "NAME=VALUE"; null when a separate value is missing.
const char *OptionValue(int argc, const char *const *argv, int &i, const std::string &name)
{
    const char *arg = argv[i];
    // For "--keep-days=7" the value is "7" and i stays; for "--keep-days 7" the next argument is
    // taken and i moves on to it, so the caller's loop does not read it again.
    if (std::strncmp(arg, name.c_str(), name.size()) == 0 && arg[name.size()] == '=')
        return arg + name.size() + 1;
    // The next argument is taken even if it looks like an option: "--metrics --headless" makes
    // "--headless" the value.
    return i + 1 < argc ? argv[++i] : nullptr;
}

// "--keep-days N" or "--keep-days=N".
void ParseKeepDays(int argc, const char *const *argv, int &i, CommandLine &line)
{
    const char *value = OptionValue(argc, argv, i, "--keep-days");
    char *end = nullptr;
    const long days = value && *value ? std::strtol(value, &end, 10) : -1;
    // The order of the tests matters: end is still null when the value is missing or empty, and
    // the first two tests keep it from being read. "7d" fails because strtol stops at the d, and a
    // number too large for long comes back as LONG_MAX, above the limit.
    if (!value || !*value || *end != '\0' || days < 0 || days > kMostKeepDays) {
        if (line.error.empty())
            line.error = std::string("--keep-days needs a number of days from 0 to ") + std::to_string(kMostKeepDays) +
                         (value ? std::string(", not '") + value + "'" : std::string());
        return;
    }
    line.keepDays = static_cast<int>(days);
}

// "--metrics WHERE" or "--metrics=WHERE"; an empty value (as a unit's unset variable
// gives) leaves the metrics off.
void ParseMetrics(int argc, const char *const *argv, int &i, CommandLine &line)
{
    const char *value = OptionValue(argc, argv, i, "--metrics");
    if (!value) {
        if (line.error.empty())
            line.error = "--metrics needs PORT or ADDRESS:PORT";
        return;
    }
    // Cleared first, so the last --metrics wins: "--metrics 9464 --metrics=" ends with metrics
    // off, and a bad value leaves no earlier address behind.
    line.metrics.clear();
    std::string error;
    if (*value && !ParseMetricsAddress(value, line.metrics, error) && line.error.empty())
        line.error = error;
}

// "--check-config", "--check-config FILE" or "--check-config=FILE": FILE is the next
// argument unless that is an option.
void ParseCheckConfig(int argc, const char *const *argv, int &i, CommandLine &line)
{
    line.checkConfig = true;
    const char *arg = argv[i];
    // The caller lets in only the bare option or one followed by '=', so this character is either
    // '=' or the closing zero. A file whose name starts with '-' can only be given in the '='
    // form.
    if (arg[std::strlen("--check-config")] == '=')
        line.checkConfigFile = arg + std::strlen("--check-config=");
    else if (i + 1 < argc && argv[i + 1][0] != '-')
        line.checkConfigFile = argv[++i];
    // Covers the bare option as well as "--check-config=" with nothing after it.
    if (line.checkConfigFile.empty())
        line.checkConfigFile = "config.json";
}

} // namespace

// An error outranks --help, and --help outranks --version. When none of them applies, ended is
// left untouched and the caller goes on with the returned options, --check-config among them.
CommandLine ReadCommandLine(int argc, char **argv, std::optional<int> &ended)
{
    // By default SIGXFSZ kills the process when a file would outgrow its size limit; ignored, the
    // write fails with EFBIG instead.
    std::signal(SIGXFSZ, SIG_IGN);
    const CommandLine line = ParseCommandLine(argc, argv);
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", argv[0], line.error.c_str(),
                     argv[0]);
        ended = 2;
    } else if (line.help) {
        std::fputs(UsageText(argv[0]).c_str(), stdout);
        ended = 0;
    } else if (line.version) {
        std::fputs(VersionText().c_str(), stdout);
        ended = 0;
    }
    return line;
}

bool ParseMetricsAddress(const std::string &text, std::string &address, std::string &error)
{
    // The last colon is the divider, so "[::1]:9464" splits into "[::1]" and "9464".
    const std::size_t colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? std::string("127.0.0.1") : text.substr(0, colon);
    const std::string port = colon == std::string::npos ? text : text.substr(colon + 1);
    char *end = nullptr;
    const long number = port.empty() ? -1 : std::strtol(port.c_str(), &end, 10);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    // An IPv6 address needs its brackets: "::1:9464" leaves the host "::1", whose colons are
    // refused. ":9464" fails on its empty host.
    const bool hostOk = !host.empty() && (bracketed || host.find_first_of(":[]") == std::string::npos);
    // end stays null for an empty port, which already fails as -1. Port 0 is accepted.
    if (number < 0 || number > 65535 || (end && *end != '\0') || !hostOk) {
        error = "--metrics needs PORT or ADDRESS:PORT (127.0.0.1:9464, [::1]:9464), not '" + text + "'";
        return false;
    }
    // Written from the parsed number, so "09464" comes out as 9464.
    address = host + ":" + std::to_string(number);
    return true;
}

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    CommandLine line;
    // Starts at 1 to pass over the program name. The prefix lengths below include the '=', so
    // "--keep-daysx" is an unknown option and not a --keep-days.
    for (int i = 1; i < argc; ++i) {
        const char *arg = argv[i];
        if (std::strcmp(arg, "--headless") == 0)
            line.headless = true;
        else if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0)
            line.help = true;
        else if (std::strcmp(arg, "--version") == 0 || std::strcmp(arg, "-V") == 0)
            line.version = true;
        else if (std::strcmp(arg, "--keep-days") == 0 || std::strncmp(arg, "--keep-days=", 12) == 0)
            ParseKeepDays(argc, argv, i, line);
        else if (std::strcmp(arg, "--metrics") == 0 || std::strncmp(arg, "--metrics=", 10) == 0)
            ParseMetrics(argc, argv, i, line);
        else if (std::strcmp(arg, "--check-config") == 0 || std::strncmp(arg, "--check-config=", 15) == 0)
            ParseCheckConfig(argc, argv, i, line);
        else if (std::strcmp(arg, "--require-config") == 0)
            line.requireConfig = true;
        else if (line.error.empty())
            line.error = std::string(arg[0] == '-' ? "unknown option: " : "unexpected argument: ") + arg;
    }
    return line;
}

std::string UsageText(const char *programName)
{
    const std::string name = programName ? programName : "MovraClientDemo";
    // movra-service is always without a window: it takes --headless but has no use for it.
    const bool service = std::filesystem::path(name).filename() == "movra-service";
    std::string text =
        "Usage: " + name + (service ? "" : " [--headless]") +
        " [--keep-days N] [--metrics ADDRESS:PORT] [--require-config] [--help] [--version]\n"
        "       " + name + " --check-config [FILE]\n\n";
    if (service)
        text += "Runs without a window (as the units movraclientdemo and movraclientdemo@NAME do):\n"
                "connects to the alarm host named in ./config.json, logs every message, and\n"
                "forwards each alarm with its area and zone names to the configured URL;\n"
                "SIGTERM or SIGINT ends it.\n";
    else
        text += "Connects to the alarm host named in ./config.json, lists and logs every message,\n"
                "and forwards each alarm with its area and zone names to the configured URL.\n";
    text += "Logs and records are written to the working directory: start_DATE.log,\n"
            "data_DATE.log, demo_DATE.json and respone_DATE.txt.\n"
            "\n";
    if (!service)
        text += "  --headless     run movra-service, this program without a window (for\n"
                "                 service use); SIGTERM or SIGINT ends it\n";
    return text + "  --keep-days N  at start and at each change of day, remove the day files\n"
                  "                 (start_, data_, demo_, respone_) of days more than N days ago;\n"
                  "                 0, the default, keeps them all\n" +
           std::string(service ? "  --metrics ADDRESS:PORT\n"
                                 "                 serve metrics for Prometheus at http://ADDRESS:PORT/metrics\n"
                                 "                 (PORT alone: 127.0.0.1:PORT); off unless given\n"
                               : "  --metrics ADDRESS:PORT\n"
                                 "                 with --headless: serve metrics for Prometheus at\n"
                                 "                 http://ADDRESS:PORT/metrics (PORT alone: 127.0.0.1:PORT)\n") +
           "  --require-config\n"
           "                 " + std::string(service ? "" : "with --headless: ") +
           "end at once with status 78 when config.json cannot be\n"
           "                 read or names no host to connect to or no URL to post to\n"
           "                 (the units give it; without it the program runs on)\n"
           "  --check-config [FILE]\n"
           "                 say every mistake of FILE (config.json in the working\n"
           "                 directory when none is given) as the program would at start,\n"
           "                 and exit: 0 when it has none, 1 when it has any\n"
           "  -h, --help     show this help and exit\n"
                  "  -V, --version  show the version and exit\n";
}

std::string VersionText()
{
    // The literals are joined at compile time, so MOVRA_VERSION must be defined as a string
    // literal.
    return "MovraClientDemo " MOVRA_VERSION "\n";
}

// Looks only at the environment and opens no display. QT_QPA_PLATFORM counts because it can name a
// Qt platform that needs no display server, such as offscreen. A variable set to an empty string
// counts as unset.
bool DisplayAvailable()
{
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

std::string WorkingDirectory()
{
    // The error_code form reports failure, such as a deleted directory, without throwing; "." then
    // stands in.
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string(".") : path.string();
}

// Looks beside the running program, so "/opt/demo/client" leads to "/opt/demo/movra-service". When
// the link cannot be read, the bare name is returned. Whether the file exists is not checked.
std::string ServiceProgramPath()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("movra-service") : self.parent_path() / "movra-service").string();
}

} // namespace movra
