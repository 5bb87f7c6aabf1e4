// config.json's content parsed, and its mistakes said plainly, each with how to fix
// it. What the program reads (shell/readconfig.cpp) does not change because of them:
// these are only told.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <sys/types.h>

namespace Json {
class Value;
}

namespace movra {

// config.json is read only when it is a regular file (or a link to one) of at most
// this many bytes: the settings and their comments take a few hundred.
constexpr std::size_t kConfigMaxBytes = 1024 * 1024;

// The file's whole content as the program reads it, parsed once (jsoncpp's
// Json::Reader with its default features: comments allowed, any top-level value, a
// byte-order mark not skipped). True when it parsed, with the document in `root`
// (whose top-level value may be no object). `problems` gets what is wrong with it,
// UTF-8 sentences; none when the file configures a host as it should. The files
// "cafile", "clientcert" and "clientkey" name (relative to the working directory) are
// looked at too: a missing or unreadable one, or one without what it should hold, is
// a problem.
bool ParseConfigText(const std::string &content, Json::Value &root, std::vector<std::string> &problems);

// The line standard error gets at start when config.json holds "authorization" and
// can be read by others than its owner: its mode gives others read access, or its
// group does and that group is not the program's own (`ownGroup`, its effective
// group). Empty when the file is private enough.
std::string ConfigReadableByOthers(mode_t mode, gid_t fileGroup, gid_t ownGroup);

// What standard error gets at start for a "retry" that is neither "on", "off" nor
// empty; empty for those.
std::string RetryValueProblem(const std::string &retry);

// The problem of a config.json that could not be opened; error is errno of the open.
std::string ConfigOpenProblem(int error, const std::string &workingDirectory);

// The problem of a config.json that is no regular file (a directory, a FIFO, a
// device); mode is what stat says of it.
std::string ConfigNotAFileProblem(mode_t mode);

// The problem of a config.json larger than kConfigMaxBytes; size is its size in bytes.
std::string ConfigTooLargeProblem(long long size);

} // namespace movra
