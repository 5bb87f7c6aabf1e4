#include "shell/commandline.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace movra {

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
        else if (line.error.empty())
            line.error = std::string(arg[0] == '-' ? "unknown option: " : "unexpected argument: ") + arg;
    }
    return line;
}

std::string UsageText(const char *programName)
{
    return std::string("Usage: ") + (programName ? programName : "MovraClientDemo") +
           " [--headless] [--help] [--version]\n"
           "\n"
           "Connects to the alarm host named in ./config.json, lists and logs every message,\n"
           "and forwards each alarm with its area and zone names to the configured URL.\n"
           "Logs and records are written to the working directory: start_DATE.log,\n"
           "data_DATE.log, demo_DATE.json and respone_DATE.txt.\n"
           "\n"
           "  --headless   run without a window (for service use); SIGTERM or SIGINT ends it\n"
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

} // namespace movra
