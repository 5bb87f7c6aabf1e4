#include "shell/configcheck.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fcntl.h>
#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "forwarding/http/posttarget.h"
#include "platform/gbk.h"
#include "shell/commandline.h"

namespace movra {

namespace {

const char *const kExample = u8"例如 {\"ip\": \"192.168.1.100\", \"port\": \"8000\", \"timeout\": \"3000\", "
                             u8"\"url\": \"http://127.0.0.1:8080/alarm\"}";

// A value from the file as it is written there (texts in the file are GBK).
std::string Written(const Json::Value &value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    builder["commentStyle"] = "None"; // the comments the reader kept with the value are not part of it
    return GbkToUtf8(Json::writeString(builder, value));
}

std::string Quoted(const char *key)
{
    return std::string(u8"“") + key + u8"”";
}

const char *KindName(const Json::Value &value)
{
    switch (value.type()) {
    case Json::nullValue:
        return u8"null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
        return u8"数字";
    case Json::stringValue:
        return u8"字符串";
    case Json::booleanValue:
        return u8"布尔值";
    case Json::arrayValue:
        return u8"数组";
    case Json::objectValue:
        return u8"对象";
    }
    return "";
}

// Line and column (from 1) of a byte offset, columns counted in bytes.
std::string Place(const std::string &content, std::ptrdiff_t offset)
{
    int line = 1;
    int column = 1;
    for (std::ptrdiff_t i = 0; i < offset && i < static_cast<std::ptrdiff_t>(content.size()); ++i) {
        if (content[static_cast<size_t>(i)] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return u8"第 " + std::to_string(line) + u8" 行第 " + std::to_string(column) + u8" 列";
}

bool AllDigits(const std::string &text)
{
    if (text.empty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The number a text of digits stands for, or -1 when it does not fit an int (the
// conversion the connect call gets would then be undefined).
long long DigitsValue(const std::string &digits)
{
    long long value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > INT_MAX)
            return -1;
    }
    return value;
}

struct MemberRule {
    const char *key;
    const char *what;      // what the member holds
    const char *ifMissing; // consequence of leaving it out, null when it may be left out
    bool digits;           // a quoted string of digits
    long long min, max;    // range of the digits' number
    bool secret;           // its value is never repeated in a problem
};

const MemberRule kMembers[] = {
    {"ip", u8"报警主机的地址", u8"程序连不上报警主机", false, 0, 0, false},
    {"port", u8"报警主机的端口", u8"程序连不上报警主机", true, 1, 65535, false},
    {"timeout", u8"连接超时（毫秒）", nullptr, true, 0, INT_MAX, false},
    {"url", u8"接收报警的 HTTP 地址", u8"报警不会转发", false, 0, 0, false},
    {"cafile", u8"信任的 CA 证书文件（PEM）", nullptr, false, 0, 0, false},
    {"clientcert", u8"客户端证书文件（PEM）", nullptr, false, 0, 0, false},
    {"clientkey", u8"客户端证书的私钥文件（PEM）", nullptr, false, 0, 0, false},
    {"authorization", u8"Authorization 头的值", nullptr, false, 0, 0, true},
};

void CheckDigits(const MemberRule &rule, const std::string &text, std::vector<std::string> &problems)
{
    const std::string written = Quoted(rule.key) + u8" 的值 \"" + GbkToUtf8(text) + "\"";
    if (!AllDigits(text)) {
        problems.push_back(written + u8" 不是数字：请只写数字，例如 \"" + rule.key + "\": \"" +
                           (rule.max == 65535 ? "8000" : "3000") + "\"");
        return;
    }
    const long long value = DigitsValue(text);
    if (value < 0 || value < rule.min || value > rule.max)
        problems.push_back(written + u8" 超出范围：应在 " + std::to_string(rule.min) + u8"–" +
                           std::to_string(rule.max) + u8" 之间");
}

void CheckMember(const Json::Value &root, const MemberRule &rule, std::vector<std::string> &problems)
{
    const Json::Value &value = root[rule.key];
    const std::string name = Quoted(rule.key);
    if (value.isNull()) {
        if (rule.ifMissing)
            problems.push_back(u8"缺少 " + name + u8"（" + rule.what + u8"）：" + rule.ifMissing + u8"，请补上，" +
                               kExample);
        return;
    }
    if (value.isNumeric() && rule.secret) {
        problems.push_back(name + u8" 写成了数字，程序当它没写：请加上引号");
        return;
    }
    if (value.isNumeric()) {
        problems.push_back(name + u8" 写成了数字 " + Written(value) + u8"，程序当它没写：请加上引号，写成 \"" +
                           rule.key + "\": \"" + Written(value) + "\"");
        return;
    }
    if (!value.isString()) {
        problems.push_back(name + u8" 应为带引号的字符串（" + rule.what + u8"），现在是" + KindName(value) +
                           (rule.secret ? std::string() : " " + Written(value)));
        return;
    }
    const std::string text = value.asString();
    if (text.empty()) {
        if (rule.ifMissing)
            problems.push_back(name + u8" 是空的：" + rule.ifMissing + u8"，请填写" + rule.what);
        return;
    }
    if (rule.digits)
        CheckDigits(rule, text, problems);
}

// Keys are matched exactly: "IP" is not "ip".
void CheckKeyCase(const Json::Value &root, std::vector<std::string> &problems)
{
    for (const std::string &key : root.getMemberNames()) {
        for (const MemberRule &rule : kMembers) {
            if (key != rule.key && key.size() == std::strlen(rule.key) && strcasecmp(key.c_str(), rule.key) == 0)
                problems.push_back(u8"成员名区分大小写：" + Quoted(GbkToUtf8(key).c_str()) + u8" 应写作 " +
                                   Quoted(rule.key));
        }
    }
}

// What a file named by config.json holds, up to kPemMaxBytes; why it cannot be
// read, empty when it can. Opened without waiting and checked to be a regular file
// first, so a FIFO or a device in its place cannot hold up the start.
constexpr std::size_t kPemMaxBytes = 4 * 1024 * 1024;

std::string ReadNamedFile(const std::string &path, std::string &content)
{
    content.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    std::string problem;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        problem = std::strerror(errno);
    } else if (!S_ISREG(info.st_mode)) {
        problem = u8"不是普通文件";
    } else {
        char chunk[4096];
        while (content.size() < kPemMaxBytes) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                problem = std::strerror(errno);
            if (n <= 0)
                break;
            content.append(chunk, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return problem;
}

// A non-empty string member's text, empty otherwise (the kind of the value is said
// by CheckMember).
std::string StringMember(const Json::Value &root, const char *key)
{
    const Json::Value &value = root[key];
    return value.isString() ? value.asString() : std::string();
}

std::string FileNamed(const char *key, const std::string &path)
{
    std::string where = GbkToUtf8(path);
    if (!path.empty() && path[0] != '/')
        where += u8"（相对于工作目录 " + WorkingDirectory() + u8"）";
    return Quoted(key) + u8" 指定的文件 " + where;
}

// The PEM file a TLS member names: readable, and holding what it should. `content`
// gets what it holds; false when it cannot be used (said).
bool CheckPemFile(const char *key, const std::string &path, const char *marker, const char *kind,
                  std::string &content, std::vector<std::string> &problems)
{
    const std::string why = ReadNamedFile(path, content);
    if (!why.empty()) {
        problems.push_back(FileNamed(key, path) + u8" 打不开（" + why +
                           u8"）：报警无法通过 HTTPS 送达，请检查路径和权限");
        return false;
    }
    if (content.find(marker) == std::string::npos) {
        problems.push_back(FileNamed(key, path) + u8" 里没有 PEM 格式的" + kind + u8"（找不到 " + marker +
                           u8"）：请换成 PEM 格式的文件（以 -----BEGIN 开头的文本）");
        return false;
    }
    return true;
}

const char kCertificateMarker[] = "-----BEGIN CERTIFICATE-----";
const char kKeyMarker[] = "PRIVATE KEY-----";

void CheckPostSettings(const Json::Value &root, std::vector<std::string> &problems)
{
    const std::string url = StringMember(root, "url");
    const std::string caFile = StringMember(root, "cafile");
    const std::string clientCert = StringMember(root, "clientcert");
    const std::string clientKey = StringMember(root, "clientkey");
    const std::string authorization = StringMember(root, "authorization");

    const bool https = url.size() >= 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
    if (!url.empty() && !https && !(caFile.empty() && clientCert.empty() && clientKey.empty()))
        problems.push_back(u8"“cafile”、“clientcert” 和 “clientkey” 只对 https:// 地址起作用，“url” 不是：请改用 https:// "
                           u8"地址，或去掉这些设置");
    std::string content;
    if (!caFile.empty())
        CheckPemFile("cafile", caFile, kCertificateMarker, u8" CA 证书", content, problems);
    if (!clientCert.empty() && CheckPemFile("clientcert", clientCert, kCertificateMarker, u8"证书", content, problems) &&
        clientKey.empty() && content.find(kKeyMarker) == std::string::npos)
        problems.push_back(u8"缺少 “clientkey”：" + FileNamed("clientcert", clientCert) +
                           u8" 里没有私钥，客户端证书用不了：请用 “clientkey” 指定它的私钥文件");
    if (!clientKey.empty()) {
        if (clientCert.empty())
            problems.push_back(u8"有 “clientkey” 却没有 “clientcert”：不会发送客户端证书，请用 “clientcert” 指定证书文件");
        if (CheckPemFile("clientkey", clientKey, kKeyMarker, u8"私钥", content, problems) &&
            content.find("ENCRYPTED") != std::string::npos)
            problems.push_back(FileNamed("clientkey", clientKey) +
                               u8" 里的私钥有口令保护，程序用不了：请另存一份不带口令的（openssl pkey -in 原文件 -out "
                               u8"新文件），并只让本程序的用户能读");
    }
    if (!authorization.empty() && !AuthorizationSendable(authorization))
        problems.push_back(u8"“authorization” 的值含有换行或其他控制字符，不会发送：请写成一行，例如 \"Bearer 令牌\"");
    else if (!authorization.empty() && authorization.find(' ') == std::string::npos)
        problems.push_back(u8"“authorization” 的值只有一个词，缺少认证方式：应写成 \"Bearer 令牌\" 或 \"Basic "
                           u8"base64\" 这样的两部分");
}

} // namespace

bool ParseConfigText(const std::string &content, Json::Value &root, std::vector<std::string> &problems)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // jsoncpp's deprecated Json::Reader with its default features, kept on purpose
    // for what it accepts: comments allowed, any top-level value accepted, a
    // byte-order mark not skipped.
    Json::Reader reader;
#pragma GCC diagnostic pop
    bool parsed = false;
    bool tooDeep = false;
    try {
        parsed = reader.parse(content, root, true);
    } catch (const std::exception &) {
        tooDeep = true; // a document too deep or otherwise refused: as if it did not parse
        root = Json::Value();
    }

    // A file that does not parse gives no settings: every one is empty, as each
    // problem below says.
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        problems.push_back(u8"config.json 以 UTF-8 字节顺序标记（BOM）开头，程序读不了它，所有设置都为空：请以不带 BOM "
                           u8"的编码另存");
        return parsed;
    }
    if (content.compare(0, 2, "\xFF\xFE") == 0 || content.compare(0, 2, "\xFE\xFF") == 0) {
        problems.push_back(u8"config.json 是 UTF-16 编码，程序读不了它，所有设置都为空：请以 GBK 或 UTF-8（不带 "
                           u8"BOM）另存");
        return parsed;
    }
    if (tooDeep) {
        problems.push_back(u8"config.json 嵌套太深，程序读不了它，所有设置都为空：" + std::string(kExample));
        return parsed;
    }
    if (!parsed) {
        const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
        if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
            problems.push_back(u8"config.json 是空的，所有设置都为空：请写入设置，" + std::string(kExample));
        } else if (!errors.empty()) {
            problems.push_back(u8"config.json " + Place(content, errors.front().offset_start) + u8"有语法错误（" +
                               errors.front().message + u8"），所有设置都为空：请改正后重启程序");
        } else {
            problems.push_back(u8"config.json 不是有效的 JSON，所有设置都为空：请改正后重启程序");
        }
        return parsed;
    }
    if (!root.isObject()) {
        problems.push_back(u8"config.json 的内容应为一个对象 {…}，现在是" + std::string(KindName(root)) +
                           u8"，所有设置都为空：" + kExample);
        return parsed;
    }
    for (const MemberRule &rule : kMembers)
        CheckMember(root, rule, problems);
    CheckKeyCase(root, problems);
    CheckPostSettings(root, problems);
    return parsed;
}

std::string RetryValueProblem(const std::string &retry)
{
    if (retry.empty() || retry == "on" || retry == "off")
        return std::string();
    return "config.json: \"retry\" is \"" + retry + "\"; only \"on\" turns retries of failed posts on";
}

std::string ConfigOpenProblem(int error, const std::string &workingDirectory)
{
    if (error == ENOENT)
        return u8"找不到 config.json（工作目录 " + workingDirectory + u8"），所有设置都为空：请在该目录放一个 config.json，" +
               kExample;
    return u8"config.json 打不开（" + std::string(std::strerror(error)) + u8"），所有设置都为空：请检查文件的权限";
}

std::string ConfigNotAFileProblem(mode_t mode)
{
    const char *kind = S_ISDIR(mode)    ? u8"目录"
                       : S_ISFIFO(mode) ? u8"命名管道"
                       : S_ISCHR(mode)  ? u8"字符设备"
                       : S_ISBLK(mode)  ? u8"块设备"
                       : S_ISSOCK(mode) ? u8"套接字"
                                        : u8"特殊文件";
    return u8"config.json 不是普通文件（是" + std::string(kind) +
           u8"），程序不读它，所有设置都为空：请换成写有设置的文本文件，" + kExample;
}

std::string ConfigTooLargeProblem(long long size)
{
    return u8"config.json 有 " + std::to_string(size) + u8" 字节，超过上限 " + std::to_string(kConfigMaxBytes) +
           u8" 字节（1 MiB），程序不读它，所有设置都为空：设置只有几行，请确认放的是设置文件";
}

std::string ConfigReadableByOthers(mode_t mode, gid_t fileGroup, gid_t ownGroup)
{
    const bool others = (mode & S_IROTH) != 0;
    const bool group = (mode & S_IRGRP) != 0 && fileGroup != ownGroup;
    if (!others && !group)
        return std::string();
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    std::string groupName = std::to_string(fileGroup);
    struct group entry {};
    struct group *found = nullptr;
    char buffer[4096];
    if (::getgrgid_r(fileGroup, &entry, buffer, sizeof buffer, &found) == 0 && found)
        groupName = found->gr_name;
    return std::string("config.json: holds \"authorization\" but can be read by others than its owner (mode ") + octal +
           ", group " + groupName +
           "): make it private with chmod 600, or chmod 640 with the program's own group as the file's group";
}

} // namespace movra
