// The program's command line.
#pragma once

#include <string>

namespace movra {

struct CommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    std::string error; // not empty when the command line is wrong
};

CommandLine ParseCommandLine(int argc, const char *const *argv);
std::string UsageText(const char *programName);
std::string VersionText();

} // namespace movra
