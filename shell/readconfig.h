// config.json in the working directory, read once at start into a value: the settings
// the chain is made with, and what is wrong with them. The window, the service and
// `movra-service --check-config` all read it here, the same way.
#pragma once

#include <string>
#include <vector>

#include "forwarding/settings.h"

namespace movra {

// The file's name, looked for in the working directory.
constexpr const char kConfigFileName[] = "config.json";

// What reading config.json gave.
struct Config {
    // "ip", "port", "timeout", "url", "retry", "cafile", "clientcert", "clientkey" and
    // "authorization" as the file gives them; all empty when it cannot be read or does
    // not parse.
    Settings settings;
    // Whether the file could be read (the start log says "Error opening file" when not).
    bool read = false;
    // What is wrong with it, UTF-8 sentences as the status line says them: why it was
    // not read, or its mistakes; empty when it configures a host as it should. Said,
    // never acted on: the settings stay as read.
    std::vector<std::string> problems;
    // The line standard error gets when the file holds "authorization" and others than
    // its owner can read it; empty otherwise.
    std::string readableByOthers;
    // The line standard error gets for a "retry" that is neither "on", "off" nor empty;
    // empty otherwise.
    std::string retryProblem;
    // Why the service has nothing to do with these settings (the file cannot be read
    // or does not parse, it names no host to connect to or no URL to post to), one
    // English sentence; empty when they are usable, mistakes or not.
    std::string unusable;
};

// Reads the configuration file at `path` (relative names from the working directory).
// Writes nothing anywhere: the start (shell/startup.h) says what it found.
Config ReadConfig(const std::string &path = kConfigFileName);

// The same for a content already read, as if the file held it (the lines that depend
// on the file itself, readableByOthers, stay empty).
Config ReadConfigText(const std::string &content);

// What --check-config says of a configuration file: every mistake the program
// would say at start (standard error and the status line), the line about an
// "authorization" others may read, and the line about a "retry" it does not know,
// each a line of its own; empty when there are none. Relative file names in it are
// taken from the working directory, as the program takes them.
std::vector<std::string> CheckConfigFile(const std::string &path);

// What a connection field of the window gives back for a configuration text, which
// is what the connection is made with: the text up to a NUL, through the field's
// characters (a byte that starts no GBK character comes back as '?'), at most the
// 63 bytes its 64-byte buffer takes. The service connects with the same.
std::string ConnectionFieldText(const std::string &text);

} // namespace movra
