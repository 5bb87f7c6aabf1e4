// Mistakes in config.json said plainly, each with how to fix it. Reading the file
// (shell/readconfig.cpp) does not change because of them: these are only told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace movra {

// config.json is read only when it is a regular file (or a link to one) of at most
// this many bytes: the settings and their comments take a few hundred.
constexpr std::size_t kConfigMaxBytes = 1024 * 1024;

// The problems of the file's whole content, UTF-8 sentences; empty when the file
// configures a host as it should. The files "cafile", "clientcert" and "clientkey"
// name (relative to the working directory) are looked at too: a missing or
// unreadable one, or one without what it should hold, is a problem.
std::vector<std::string> CheckConfigText(const std::string &content);

// The line standard error gets at start when config.json holds "authorization" and
// can be read by others than its owner: its mode gives others read access, or its
// group does and that group is not the program's own (`ownGroup`, its effective
// group). Empty when the file is private enough.
std::string ConfigReadableByOthers(mode_t mode, gid_t fileGroup, gid_t ownGroup);

// The problem of a config.json that could not be opened; error is errno of the open.
std::string ConfigOpenProblem(int error, const std::string &workingDirectory);

// The problem of a config.json that is no regular file (a directory, a FIFO, a
// device); mode is what stat says of it.
std::string ConfigNotAFileProblem(mode_t mode);

// The problem of a config.json larger than kConfigMaxBytes; size is its size in bytes.
std::string ConfigTooLargeProblem(long long size);

} // namespace movra
