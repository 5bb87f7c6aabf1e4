#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>

#include "shell/commandline.h"
#include "shell/configcheck.h"
#include "platform/gbk.h"
#include "shell/readconfig.h"

namespace movra {

namespace {

// The text of a member as the JSON library's string conversion gives it. A value
// that has no text form here (a number, an array, an object) counts as absent,
// and so does every member of a document that is not an object.
std::string MemberText(const Json::Value &root, const char *key)
{
    if (!root.isObject())
        return std::string();
    const Json::Value &value = root[key];
    if (value.isNull() || value.isString() || value.isBool())
        return value.asString();
    return std::string();
}

// Reads what is left of an open regular file into `content`, never more than one
// byte past kConfigMaxBytes; why it could not, empty when it could.
std::string ReadUpToTheCap(int fd, std::string &content)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ConfigOpenProblem(errno, WorkingDirectory());
        if (n == 0)
            return std::string();
        content.append(chunk, static_cast<std::size_t>(n));
        if (content.size() > kConfigMaxBytes) { // it grew while being read
            struct stat info {};
            const long long size = ::fstat(fd, &info) == 0 ? static_cast<long long>(info.st_size) : 0;
            return ConfigTooLargeProblem(std::max(size, static_cast<long long>(content.size())));
        }
    }
}

// The whole content of config.json when it is a regular file (or a link to one) of
// at most kConfigMaxBytes. It is opened without waiting, so a FIFO in its place
// cannot hold up the start, and checked before it is read, so a directory or a
// device such as /dev/zero is never read. The result says why it was not read,
// and `content` is then empty; empty when it was read. `info` is what stat says of
// the file (the one a link points to).
std::string ReadConfigFile(const char *path, std::string &content, struct stat &info)
{
    content.clear();
    info = {};
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ConfigOpenProblem(errno, WorkingDirectory());
    std::string problem;
    if (::fstat(fd, &info) != 0)
        problem = ConfigOpenProblem(errno, WorkingDirectory());
    else if (!S_ISREG(info.st_mode))
        problem = ConfigNotAFileProblem(info.st_mode);
    else if (info.st_size > static_cast<off_t>(kConfigMaxBytes))
        problem = ConfigTooLargeProblem(static_cast<long long>(info.st_size));
    else
        problem = ReadUpToTheCap(fd, content);
    ::close(fd);
    if (!problem.empty())
        content.clear();
    return problem;
}

// Why the settings give the service nothing to do, empty when they are usable.
std::string UnusableBecause(const std::string &notRead, bool parsed, const std::string &ip, const std::string &port,
                            const std::string &url)
{
    if (!notRead.empty())
        return "config.json cannot be read";
    if (!parsed)
        return "config.json is no JSON object the program can read";
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    const long number = digits ? std::strtol(port.c_str(), nullptr, 10) : 0;
    if (ip.empty() || number < 1 || number > 65535)
        return "config.json names no alarm host to connect to (\"ip\" and \"port\", quoted)";
    if (url.empty())
        return "config.json names no URL to post alarms to (\"url\")";
    return std::string();
}

} // namespace

Config ReadConfigText(const std::string &content)
{
    Config config;
    config.read = true;
    Json::Value root;
    const bool parsed = ParseConfigText(content, root, config.problems);
    if (parsed) {
        Settings &settings = config.settings;
        settings.ip = MemberText(root, "ip");
        settings.port = MemberText(root, "port");
        settings.timeout = MemberText(root, "timeout");
        settings.url = MemberText(root, "url");
        settings.retry = MemberText(root, "retry");
        settings.caFile = MemberText(root, "cafile");
        settings.clientCert = MemberText(root, "clientcert");
        settings.clientKey = MemberText(root, "clientkey");
        settings.authorization = MemberText(root, "authorization");
    }
    config.retryProblem = RetryValueProblem(config.settings.retry);
    config.unusable = UnusableBecause(std::string(), parsed && root.isObject(), config.settings.ip,
                                      config.settings.port, config.settings.url);
    return config;
}

Config ReadConfig(const std::string &path)
{
    // A file that is there but no regular file, or too large, is not read at all:
    // the settings are as for one that cannot be opened.
    std::string content;
    struct stat info {};
    const std::string notRead = ReadConfigFile(path.c_str(), content, info);
    if (!notRead.empty()) {
        Config config;
        config.problems = {notRead};
        config.unusable = UnusableBecause(notRead, false, std::string(), std::string(), std::string());
        return config;
    }
    // The whole content is one document, as the reader's stream parse would take it.
    Config config = ReadConfigText(content);
    if (!config.settings.authorization.empty())
        config.readableByOthers = ConfigReadableByOthers(info.st_mode, info.st_gid, ::getegid());
    return config;
}

std::vector<std::string> CheckConfigFile(const std::string &path)
{
    struct stat info {};
    if (path != kConfigFileName && ::stat(path.c_str(), &info) != 0) // the program's own name says where it looked
        return {path + ": " + std::strerror(errno)};
    const Config config = ReadConfig(path);
    if (!config.read)
        return config.problems;
    std::vector<std::string> lines;
    for (const std::string &problem : config.problems)
        lines.push_back(u8"配置问题：" + problem);
    for (const std::string *line : {&config.readableByOthers, &config.retryProblem})
        if (!line->empty())
            lines.push_back(*line);
    return lines;
}

std::string ConnectionFieldText(const std::string &text)
{
    constexpr std::size_t kFieldBuffer = 64;
    std::string shown = Utf8ToGbk(GbkToUtf8(std::string(text.c_str())));
    if (shown.size() > kFieldBuffer - 1)
        shown.resize(kFieldBuffer - 1);
    return shown;
}

} // namespace movra
