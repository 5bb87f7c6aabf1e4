// The program's command line.
#pragma once

#include <string>

namespace movra {

struct CommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    int keepDays = 0;  // day files older than this many days are removed; 0 keeps them all
    std::string error; // not empty when the command line is wrong
};

CommandLine ParseCommandLine(int argc, const char *const *argv);
std::string UsageText(const char *programName);
std::string VersionText();

// Whether a window can be shown: a display to connect to, or a Qt platform chosen
// explicitly (QT_QPA_PLATFORM, e.g. offscreen).
bool DisplayAvailable();

// The absolute working directory, where config.json is read and the logs go.
std::string WorkingDirectory();

// movra-service, next to this program's own file: what --headless runs.
std::string ServiceProgramPath();

} // namespace movra
