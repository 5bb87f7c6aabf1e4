// Mistakes in config.json said plainly, each with how to fix it. Reading the file
// (shell/readconfig.cpp) does not change because of them: these are only told.
#pragma once

#include <string>
#include <vector>

namespace movra {

// The problems of the file's whole content, UTF-8 sentences; empty when the file
// configures a host as it should.
std::vector<std::string> CheckConfigText(const std::string &content);

// The problem of a config.json that could not be opened; error is errno of the open.
std::string ConfigOpenProblem(int error, const std::string &workingDirectory);

} // namespace movra
