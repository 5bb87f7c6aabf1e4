#include "shell/commandline.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace movra {

namespace {

constexpr long kMostKeepDays = 36500;

// "--keep-days N" or "--keep-days=N"; advances i past a separate value.
void ParseKeepDays(int argc, const char *const *argv, int &i, CommandLine &line)
{
    const char *arg = argv[i];
    const char *value = nullptr;
    if (std::strncmp(arg, "--keep-days=", 12) == 0)
        value = arg + 12;
    else if (i + 1 < argc)
        value = argv[++i];
    char *end = nullptr;
    const long days = value && *value ? std::strtol(value, &end, 10) : -1;
    if (!value || !*value || *end != '\0' || days < 0 || days > kMostKeepDays) {
        if (line.error.empty())
            line.error = std::string("--keep-days needs a number of days from 0 to ") + std::to_string(kMostKeepDays) +
                         (value ? std::string(", not '") + value + "'" : std::string());
        return;
    }
    line.keepDays = static_cast<int>(days);
}

} // namespace

CommandLine ParseCommandLine(int argc, const char *const *argv)
{
    CommandLine line;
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
        "Usage: " + name + (service ? "" : " [--headless]") + " [--keep-days N] [--help] [--version]\n\n";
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
                  "                 0, the default, keeps them all\n"
                  "  -h, --help     show this help and exit\n"
                  "  -V, --version  show the version and exit\n";
}

std::string VersionText()
{
    return "MovraClientDemo " MOVRA_VERSION "\n";
}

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
    std::error_code error;
    const std::filesystem::path path = std::filesystem::current_path(error);
    return error ? std::string(".") : path.string();
}

std::string ServiceProgramPath()
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path("movra-service") : self.parent_path() / "movra-service").string();
}

} // namespace movra
