// The program's command line.
#pragma once

#include <optional>
#include <string>

namespace movra {

struct CommandLine {
    bool headless = false;
    bool help = false;
    bool version = false;
    int keepDays = 0;  // day files older than this many days are removed; 0 keeps them all
    std::string metrics; // --metrics: where the service serves its metrics, "ADDRESS:PORT"; empty: off
    bool checkConfig = false;      // --check-config [FILE]: say every mistake of the file and end
    std::string checkConfigFile;   // its FILE, config.json when none is given
    bool requireConfig = false;    // --require-config: end at start when the configuration is unusable
    std::string error; // not empty when the command line is wrong
};

CommandLine ParseCommandLine(int argc, const char *const *argv);

// What both programs do first. A file-size limit (ulimit -f, LimitFSIZE=) is made to
// fail a log write, which is reported like a full disk, instead of ending the
// program; the command line is read, and a wrong one (said on standard error, status
// 2), --help and --version (status 0) are answered. `ended` gets the exit status when
// the program ends there; it stays empty when it runs on with the result.
CommandLine ReadCommandLine(int argc, char **argv, std::optional<int> &ended);

// Where --metrics listens: "PORT" means 127.0.0.1:PORT (loopback by default),
// "ADDRESS:PORT" and "[IPv6]:PORT" as written. False (and `error` said) for anything else.
bool ParseMetricsAddress(const std::string &text, std::string &address, std::string &error);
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
