#include "tools/hostsim/simulator.h"

#include "movraclient/jsonptr.h"
#include "platform/gbk.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hostsim {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// Keeps a flood to some tens of megabytes of queued frames.
constexpr long long kMaxFlood = 1000000;
// The smallest @big message: its JSON without padding.
constexpr long long kMinBigSize = 80;

using movrajson::JsonPtr;

bool ParseInt(const std::string &text, long long low, long long high, long long &value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || parsed < low || parsed > high)
        return false;
    value = parsed;
    return true;
}

std::vector<std::string> SplitWords(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string Trim(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// "@raw" takes a JSON string literal whose characters are all U+0001..U+00FF and sends
// one byte per character, so a test can write any byte sequence (\u00b0\u005c, \r\n, ...).
bool DecodeRawLiteral(const std::string &literal, std::string &bytes)
{
    JsonPtr value(cJSON_Parse(literal.c_str()));
    if (!value || !cJSON_IsString(value.get()))
        return false;
    auto latin1 = movra::ConvertExact("ISO-8859-1", "UTF-8", value->valuestring);
    if (!latin1)
        return false;
    bytes = std::move(*latin1);
    return true;
}

std::string FormatAddress(const sockaddr_storage &address, socklen_t length)
{
    char host[NI_MAXHOST];
    char port[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "?";
    if (address.ss_family == AF_INET6)
        return std::string("[") + host + "]:" + port;
    return std::string(host) + ":" + port;
}

} // namespace

void Emit(const std::string &line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Simulator::Simulator(Scenario scenario) : m_scenario(std::move(scenario)) {}

Simulator::~Simulator()
{
    if (m_clientFd >= 0)
        close(m_clientFd);
    if (m_listenFd >= 0)
        close(m_listenFd);
}

bool Simulator::Listen(const std::string &host, int port, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    const int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
    if (rc != 0) {
        error = host + ": " + gai_strerror(rc);
        return false;
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);

    m_listenFd = socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
    if (m_listenFd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int on = 1;
    // A restarted simulator takes its port back at once, so a client can reconnect to it.
    setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(m_listenFd, list->ai_addr, list->ai_addrlen) != 0 || listen(m_listenFd, 16) != 0) {
        error = host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    getsockname(m_listenFd, reinterpret_cast<sockaddr *>(&bound), &length);
    Emit("listening " + FormatAddress(bound, length));
    return true;
}

void Simulator::Run(int stopFd)
{
    while (!m_quit) {
        pollfd fds[4];
        nfds_t count = 0;
        fds[count++] = {stopFd, POLLIN, 0};
        const nfds_t listenAt = count;
        fds[count++] = {m_listenFd, POLLIN, 0};
        const nfds_t stdinAt = m_stdinOpen ? count : 0;
        if (m_stdinOpen)
            fds[count++] = {STDIN_FILENO, POLLIN, 0};
        const int polledClient = m_clientFd;
        const nfds_t clientAt = polledClient >= 0 ? count : 0;
        if (polledClient >= 0) {
            const short wantWrite = m_outOffset < m_out.size() || m_bigLeft > 0 ? POLLOUT : 0;
            fds[count++] = {polledClient, static_cast<short>(POLLIN | wantWrite), 0};
        }

        if (poll(fds, count, MsUntilNextMessage()) < 0) {
            if (errno == EINTR)
                continue;
            Emit(std::string("error poll: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0)
            return;

        QueueDueMessages();
        if (clientAt != 0 && m_clientFd == polledClient) {
            if (fds[clientAt].revents & (POLLIN | POLLHUP | POLLERR))
                ReadClient();
            if (m_clientFd == polledClient && (fds[clientAt].revents & POLLOUT))
                FlushClient();
        }
        if (fds[listenAt].revents & POLLIN)
            Accept();
        if (stdinAt != 0 && fds[stdinAt].revents != 0)
            ReadStdin();
    }
}

void Simulator::Accept()
{
    const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0)
        return;
    // The newest client wins: an old link that is still open is most likely half dead.
    if (m_clientFd >= 0)
        DropClient();
    m_clientFd = fd;
    ++m_connections;
    Emit("client connected");
    if (m_connections == 1) {
        m_timedActive = true;
        m_firstConnectAt = Clock::now();
    }
    QueueDueMessages();
    FlushClient();
}

void Simulator::DropClient()
{
    if (m_clientFd < 0)
        return;
    close(m_clientFd);
    m_clientFd = -1;
    // Unsent frames were meant for that link; later commands go to the next client.
    m_out.clear();
    m_outOffset = 0;
    m_bigLeft = 0;
    m_bigQueuedAll = false;
    m_decoder.Reset();
    m_timedActive = false;
    Emit("client disconnected");
}

void Simulator::ReadClient()
{
    char buffer[kReadChunk];
    const ssize_t got = read(m_clientFd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
        return;
    if (got <= 0) {
        DropClient();
        return;
    }
    m_decoder.Feed(buffer, static_cast<std::size_t>(got));
    movrawire::Frame frame;
    for (;;) {
        const auto result = m_decoder.Next(frame);
        if (result == movrawire::FrameDecoder::Result::kNeedMore)
            return;
        if (result == movrawire::FrameDecoder::Result::kError) {
            Emit("error protocol " + m_decoder.Error());
            DropClient();
            return;
        }
        HandleRequest(frame);
    }
}

void Simulator::HandleRequest(const movrawire::Frame &frame)
{
    const movrawire::Request request = movrawire::DecodeRequest(frame);
    switch (frame.type) {
    case movrawire::kAreaInfo:
        Emit("areainfo connect=" + std::to_string(request.connect) + (m_answerAreaInfo ? "" : " unanswered"));
        if (m_answerAreaInfo)
            Queue(m_scenario.areaInfoReply);
        break;
    case movrawire::kPlace:
    case movrawire::kRemove:
        Emit(std::string(frame.type == movrawire::kPlace ? "place" : "remove") +
             " connect=" + std::to_string(request.connect) + " type=" + std::to_string(request.kind) +
             " number=" + std::to_string(request.number));
        break;
    default:
        Emit("ignored frame type=" + std::to_string(frame.type));
        break;
    }
}

bool Simulator::QueueNextBig()
{
    if (m_bigLeft <= 0)
        return false;
    // Made one at a time as the client reads: a thousand messages of 16 MiB never sit
    // in memory together.
    std::string text = "{\"message\":\"status\",\"connect\":" + std::to_string(m_scenario.connect) +
                       ",\"seq\":" + std::to_string(m_bigSeq) + ",\"pad\":\"";
    const std::string tail = "\"}";
    text.append(m_bigSize > text.size() + tail.size() ? m_bigSize - text.size() - tail.size() : 0, 'x');
    text += tail;
    m_out = movrawire::EncodeMessage(text);
    m_outOffset = 0;
    ++m_bigSeq;
    if (--m_bigLeft == 0)
        m_bigQueuedAll = true;
    return true;
}

void Simulator::FlushClient()
{
    while (m_clientFd >= 0 && (m_outOffset < m_out.size() || QueueNextBig())) {
        const ssize_t sent = send(m_clientFd, m_out.data() + m_outOffset, m_out.size() - m_outOffset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_outOffset += static_cast<std::size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            DropClient();
            return;
        }
    }
    if (m_outOffset == m_out.size()) {
        m_out.clear();
        m_outOffset = 0;
        if (m_bigQueuedAll && m_clientFd >= 0) {
            m_bigQueuedAll = false;
            Emit("big sent " + std::to_string(m_bigSeq));
        }
    } else if (m_outOffset > m_out.size() / 2) {
        m_out.erase(0, m_outOffset);
        m_outOffset = 0;
    }
}

void Simulator::Queue(const std::string &gbk)
{
    m_out += movrawire::EncodeMessage(gbk);
    FlushClient();
}

void Simulator::QueueUtf8(const std::string &utf8)
{
    auto gbk = movra::Utf8ToGbkExact(utf8);
    if (!gbk) {
        Emit("error text is not UTF-8 or has characters GBK lacks");
        return;
    }
    Queue(*gbk);
}

void Simulator::QueueDueMessages()
{
    const Clock::time_point now = Clock::now();
    while (m_timedActive && m_nextTimed < m_scenario.messages.size()) {
        const TimedMessage &next = m_scenario.messages[m_nextTimed];
        if (now < m_firstConnectAt + std::chrono::milliseconds(next.afterMs))
            return;
        ++m_nextTimed;
        Queue(next.text);
    }
}

int Simulator::MsUntilNextMessage() const
{
    if (!m_timedActive || m_nextTimed >= m_scenario.messages.size())
        return -1;
    const auto due = m_firstConnectAt + std::chrono::milliseconds(m_scenario.messages[m_nextTimed].afterMs);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

void Simulator::ReadStdin()
{
    char buffer[kReadChunk];
    const ssize_t got = read(STDIN_FILENO, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (got > 0)
        m_stdinBuffer.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; !m_quit && (end = m_stdinBuffer.find('\n', start)) != std::string::npos; start = end + 1)
        HandleLine(m_stdinBuffer.substr(start, end - start));
    m_stdinBuffer.erase(0, start);
    if (got <= 0) {
        // End of input only ends the commands; the host keeps serving its client.
        m_stdinOpen = false;
        if (!m_quit && !m_stdinBuffer.empty())
            HandleLine(m_stdinBuffer);
        m_stdinBuffer.clear();
    }
}

void Simulator::HandleLine(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed.front() == '#')
        return;
    if (trimmed.front() == '@') {
        const auto blank = trimmed.find_first_of(" \t");
        const std::string command = trimmed.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
        HandleCommand(command, blank == std::string::npos ? std::string() : Trim(trimmed.substr(blank)));
        return;
    }
    JsonPtr parsed(cJSON_Parse(line.c_str()));
    if (!parsed) {
        Emit("error not a JSON text");
        return;
    }
    // Sent as typed, so a test knows every byte that arrives.
    QueueUtf8(line);
}

void Simulator::HandleCommand(const std::string &command, const std::string &argument)
{
    if (command == "quit") {
        m_quit = true;
    } else if (command == "areainfo") {
        if (argument == "on" || argument == "off")
            m_answerAreaInfo = argument == "on";
        else
            Emit("error @areainfo needs on or off");
    } else if (command == "drop") {
        if (m_clientFd >= 0)
            DropClient();
        else
            Emit("error no client");
    } else if (command == "raw") {
        std::string bytes;
        if (!DecodeRawLiteral(argument, bytes))
            Emit("error @raw needs a JSON string of characters up to \\u00ff");
        else
            Queue(bytes);
    } else if (command == "wire") {
        std::string bytes;
        if (!DecodeRawLiteral(argument, bytes)) {
            Emit("error @wire needs a JSON string of characters up to \\u00ff");
        } else {
            m_out += bytes; // not framed: whatever the test wants the client to read
            FlushClient();
        }
    } else if (command == "big") {
        const std::vector<std::string> words = SplitWords(argument);
        long long count = 0;
        long long size = 0;
        if (words.size() != 2 || !ParseInt(words[0], 1, kMaxFlood, count) ||
            !ParseInt(words[1], kMinBigSize, movrawire::kMaxPayload, size)) {
            Emit("error @big needs a count from 1 to " + std::to_string(kMaxFlood) + " and a size from " +
                 std::to_string(kMinBigSize) + " to " + std::to_string(movrawire::kMaxPayload));
            return;
        }
        m_bigLeft = count;
        m_bigSize = static_cast<std::size_t>(size);
        m_bigSeq = 0;
        FlushClient();
    } else if (command == "flood") {
        long long count = 0;
        if (!ParseInt(argument, 1, kMaxFlood, count)) {
            Emit("error @flood needs a count from 1 to " + std::to_string(kMaxFlood));
            return;
        }
        for (long long seq = 0; seq < count; ++seq)
            m_out += movrawire::EncodeMessage(FloodMessage(m_scenario.connect, seq));
        FlushClient();
    } else if (command == "alarm") {
        const std::vector<std::string> words = SplitWords(argument);
        long long codes[3] = {0, 0, 0}; // partcode, guardcode, eventflag
        bool ok = words.size() == 2 || words.size() == 3;
        for (std::size_t i = 0; ok && i < words.size(); ++i)
            ok = ParseInt(words[i], INT_MIN, INT_MAX, codes[i]);
        if (!ok) {
            Emit("error @alarm needs partcode guardcode [eventflag]");
            return;
        }
        QueueUtf8(AlarmMessage(m_scenario.connect, static_cast<int>(codes[0]), static_cast<int>(codes[1]),
                               static_cast<int>(codes[2])));
    } else {
        Emit("error unknown command @" + command);
    }
}

} // namespace hostsim
