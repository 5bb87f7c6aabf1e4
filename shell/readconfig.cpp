#include <cerrno>
#include <fstream>
#include <iterator>

#include <json/reader.h>
#include <json/value.h>

#include "shell/commandline.h"
#include "shell/configcheck.h"
#include "shell/movraclientdemodlg.h"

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

} // namespace

void CMovraClientDemoDlg::ReadConfig()
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // jsoncpp's deprecated Json::Reader with its default features, kept on purpose
    // for what it accepts: comments allowed, any top-level value accepted, a
    // byte-order mark not skipped.
    Json::Reader reader;
#pragma GCC diagnostic pop
    Json::Value cfvalue;

    LogLine(m_startLog, m_startWriter, "open config.json!");
    errno = 0;
    std::ifstream in("config.json", std::ios::in | std::ios::binary);
    const int openError = errno;
    const bool opened = in.is_open();
    if (!opened)
        LogLine(m_startLog, m_startWriter, "Error opening file");

    // The whole remaining content is one document, as the reader's stream parse
    // would take it; kept to say what is wrong with it.
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    bool parsed = false;
    try {
        parsed = reader.parse(content, cfvalue, true);
    } catch (const std::exception &) {
        parsed = false; // a document too deep or otherwise refused: as if it did not parse
    }
    if (parsed) {
        m_strIp = MemberText(cfvalue, "ip");
        m_strPort = MemberText(cfvalue, "port");
        m_strTimeout = MemberText(cfvalue, "timeout");
        m_strUrl = MemberText(cfvalue, "url");
        m_strRetry = MemberText(cfvalue, "retry");
    }
    in.close();

    // Said, never acted on: the texts above stay as read.
    m_status.ConfigProblems(opened ? CheckConfigText(content)
                                   : std::vector<std::string>{ConfigOpenProblem(openError ? openError : ENOENT,
                                                                                WorkingDirectory())});
}

} // namespace movra
