#include "shell/configcheck.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include <strings.h>
#include <sys/stat.h>

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include "platform/gbk.h"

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
};

const MemberRule kMembers[] = {
    {"ip", u8"报警主机的地址", u8"程序连不上报警主机", false, 0, 0},
    {"port", u8"报警主机的端口", u8"程序连不上报警主机", true, 1, 65535},
    {"timeout", u8"连接超时（毫秒）", nullptr, true, 0, INT_MAX},
    {"url", u8"接收报警的 HTTP 地址", u8"报警不会转发", false, 0, 0},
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
    if (value.isNumeric()) {
        problems.push_back(name + u8" 写成了数字 " + Written(value) + u8"，程序当它没写：请加上引号，写成 \"" +
                           rule.key + "\": \"" + Written(value) + "\"");
        return;
    }
    if (!value.isString()) {
        problems.push_back(name + u8" 应为带引号的字符串（" + rule.what + u8"），现在是" + KindName(value) + " " +
                           Written(value));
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

} // namespace

std::vector<std::string> CheckConfigText(const std::string &content)
{
    std::vector<std::string> problems;
    if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) {
        problems.push_back(u8"config.json 以 UTF-8 字节顺序标记（BOM）开头，程序读不了它，四项设置都为空：请以不带 BOM "
                           u8"的编码另存");
        return problems;
    }
    if (content.compare(0, 2, "\xFF\xFE") == 0 || content.compare(0, 2, "\xFE\xFF") == 0) {
        problems.push_back(u8"config.json 是 UTF-16 编码，程序读不了它，四项设置都为空：请以 GBK 或 UTF-8（不带 "
                           u8"BOM）另存");
        return problems;
    }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    Json::Reader reader; // the same reader and features as the reading itself
#pragma GCC diagnostic pop
    Json::Value root;
    bool parsed = false;
    try {
        parsed = reader.parse(content, root, true);
    } catch (const std::exception &) {
        problems.push_back(u8"config.json 嵌套太深，程序读不了它，四项设置都为空：" + std::string(kExample));
        return problems;
    }
    if (!parsed) {
        const std::vector<Json::Reader::StructuredError> errors = reader.getStructuredErrors();
        if (content.find_first_not_of(" \t\r\n") == std::string::npos) {
            problems.push_back(u8"config.json 是空的，四项设置都为空：请写入设置，" + std::string(kExample));
        } else if (!errors.empty()) {
            problems.push_back(u8"config.json " + Place(content, errors.front().offset_start) + u8"有语法错误（" +
                               errors.front().message + u8"），四项设置都为空：请改正后重启程序");
        } else {
            problems.push_back(u8"config.json 不是有效的 JSON，四项设置都为空：请改正后重启程序");
        }
        return problems;
    }
    if (!root.isObject()) {
        problems.push_back(u8"config.json 的内容应为一个对象 {…}，现在是" + std::string(KindName(root)) +
                           u8"，四项设置都为空：" + kExample);
        return problems;
    }
    for (const MemberRule &rule : kMembers)
        CheckMember(root, rule, problems);
    CheckKeyCase(root, problems);
    return problems;
}

std::string ConfigOpenProblem(int error, const std::string &workingDirectory)
{
    if (error == ENOENT)
        return u8"找不到 config.json（工作目录 " + workingDirectory + u8"），四项设置都为空：请在该目录放一个 config.json，" +
               kExample;
    return u8"config.json 打不开（" + std::string(std::strerror(error)) + u8"），四项设置都为空：请检查文件的权限";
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
           u8"），程序不读它，四项设置都为空：请换成写有设置的文本文件，" + kExample;
}

std::string ConfigTooLargeProblem(long long size)
{
    return u8"config.json 有 " + std::to_string(size) + u8" 字节，超过上限 " + std::to_string(kConfigMaxBytes) +
           u8" 字节（1 MiB），程序不读它，四项设置都为空：设置只有几行，请确认放的是设置文件";
}

} // namespace movra
