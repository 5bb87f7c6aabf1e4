#include "tools/hostsim/simulator.h"

#include "platform/jsonptr.h"
#include "platform/gbk.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <utility>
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
// How long a numbering host waits for a new client's hello before it takes the client
// for one of the first revision, which never sends one.
constexpr int kHelloWaitMs = 1000;
// How long a dropped client's socket is read after the host ended its side.
constexpr int kClosingMs = 2000;

using movra::JsonPtr;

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

// A message number as typed: decimal digits only, from 1 to 2^64-1.
bool ParseSeq(const std::string &text, std::uint64_t &value)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text.c_str(), nullptr, 10);
    if (errno != 0 || parsed == 0)
        return false;
    value = parsed;
    return true;
}

// How the "first frame" line names a frame from the client.
std::string FrameName(unsigned char type)
{
    constexpr std::pair<unsigned char, const char *> kNames[] = {
        {movrawire::kHello, "hello"}, {movrawire::kAreaInfo, "areainfo"}, {movrawire::kPlace, "place"},
        {movrawire::kRemove, "remove"}, {movrawire::kAck, "ack"},         {movrawire::kPing, "ping"}};
    for (const auto &[known, name] : kNames)
        if (known == type)
            return name;
    return "type=" + std::to_string(type);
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

// The byte a JSON escape of one letter stands for (n for a line feed); 0 for a letter
// that escapes nothing.
char SimpleEscape(char letter)
{
    constexpr std::pair<char, char> kEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'/', '/'},  {'b', '\b'},
                                                  {'f', '\f'}, {'n', '\n'},  {'r', '\r'}, {'t', '\t'}};
    for (const auto &[name, byte] : kEscapes)
        if (name == letter)
            return byte;
    return 0;
}

// "@raw" and "@wire" take a JSON string literal whose characters are all U+0000..U+00FF
// and send one byte per character, so a test can write any byte sequence (\u00b0\u005c,
// \r\n, \u0000, ...). Read here rather than by a JSON library, whose strings end at
// the first \u0000. A character may also be typed as itself in UTF-8 (Ä for C4).
bool DecodeByteLiteral(const std::string &literal, std::string &bytes)
{
    const std::size_t size = literal.size();
    if (size < 2 || literal.front() != '"' || literal.back() != '"')
        return false;
    const std::size_t close = size - 1; // the closing quote, when nothing escapes it
    std::string out;
    for (std::size_t i = 1; i < close;) {
        const auto c = static_cast<unsigned char>(literal[i]);
        if (c == '"')
            return false; // the literal ended before the line did
        if (c >= 0x80) {
            // U+0080..U+00FF typed as itself: C2 or C3 and one continuation byte.
            const auto next = static_cast<unsigned char>(i + 1 < close ? literal[i + 1] : 0);
            if ((c != 0xC2 && c != 0xC3) || (next & 0xC0) != 0x80)
                return false;
            out.push_back(static_cast<char>(((c & 0x03) << 6) | (next & 0x3F)));
            i += 2;
            continue;
        }
        if (c != '\\') {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (i + 1 >= close)
            return false; // the backslash escapes the closing quote
        const char letter = literal[i + 1];
        if (letter != 'u') {
            const char byte = SimpleEscape(letter);
            if (byte == 0)
                return false;
            out.push_back(byte);
            i += 2;
            continue;
        }
        if (i + 6 > close)
            return false;
        unsigned value = 0;
        for (std::size_t k = i + 2; k < i + 6; ++k) {
            const char h = literal[k];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0)
                return false;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        if (value > 0xFF)
            return false;
        out.push_back(static_cast<char>(value));
        i += 6;
    }
    bytes = std::move(out);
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

Simulator::Simulator(Scenario scenario, int protocol, HostState state, std::string statePath)
    : m_scenario(std::move(scenario)), m_protocol(protocol), m_state(std::move(state)),
      m_statePath(std::move(statePath))
{
    m_highestGiven = m_state.nextSeq - 1;
    for (const KeptMessage &kept : m_state.unacked)
        m_highestGiven = std::max(m_highestGiven, kept.seq);
}

Simulator::~Simulator()
{
    for (const Closing &closing : m_closing)
        close(closing.fd);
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
    if (m_protocol >= 2) {
        char id[17];
        std::snprintf(id, sizeof id, "%016" PRIx64, m_state.hostId);
        Emit(std::string("host id ") + id);
    }
    return true;
}

void Simulator::Run(int stopFd)
{
    while (!m_quit) {
        std::vector<pollfd> fds;
        fds.push_back({stopFd, POLLIN, 0});
        const std::size_t listenAt = fds.size();
        fds.push_back({m_listenFd, POLLIN, 0});
        const std::size_t stdinAt = m_stdinOpen ? fds.size() : 0;
        if (m_stdinOpen)
            fds.push_back({STDIN_FILENO, POLLIN, 0});
        const int polledClient = m_clientFd;
        const std::size_t clientAt = polledClient >= 0 ? fds.size() : 0;
        if (polledClient >= 0) {
            const short wantWrite = m_outOffset < m_out.size() || m_bigLeft > 0 ? POLLOUT : 0;
            fds.push_back({polledClient, static_cast<short>(POLLIN | wantWrite), 0});
        }
        const std::size_t closingAt = fds.size();
        for (const Closing &closing : m_closing)
            fds.push_back({closing.fd, POLLIN, 0});

        if (poll(fds.data(), fds.size(), MsUntilNextDeadline()) < 0) {
            if (errno == EINTR)
                continue;
            Emit(std::string("error poll: ") + std::strerror(errno));
            return;
        }
        if (fds[0].revents != 0)
            return;

        FinishClosing(fds, closingAt);
        QueueDueMessages();
        if (clientAt != 0 && m_clientFd == polledClient) {
            if (fds[clientAt].revents & (POLLIN | POLLHUP | POLLERR))
                ReadClient();
            if (m_clientFd == polledClient && (fds[clientAt].revents & POLLOUT))
                FlushClient();
        }
        // After what the client sent is read: a long flush must not make a client whose
        // pings wait unread count as silent.
        KeepTime();
        if (fds[listenAt].revents & POLLIN)
            Accept();
        if (stdinAt != 0 && fds[stdinAt].revents != 0)
            ReadStdin();
    }
}

void Simulator::FinishClosing(const std::vector<pollfd> &fds, std::size_t closingAt)
{
    const Clock::time_point now = Clock::now();
    std::vector<Closing> still;
    for (std::size_t i = 0; i < m_closing.size(); ++i) {
        const Closing &closing = m_closing[i];
        bool done = now >= closing.deadline;
        if (!done && (fds[closingAt + i].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[kReadChunk];
            const ssize_t got = read(closing.fd, buffer, sizeof buffer);
            done = got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (done)
            close(closing.fd);
        else
            still.push_back(closing);
    }
    m_closing = std::move(still);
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
    m_link = m_protocol >= 2 ? Link::kDeciding : Link::kPlain;
    m_heartbeat = false;
    m_firstFrameSeen = false;
    m_decideBy = Clock::now() + std::chrono::milliseconds(kHelloWaitMs);
    m_lastSend = m_lastArrival = Clock::now();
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
    // The host ends its side and reads what the client still sends (acknowledgements
    // under way) until the client closes too: a socket closed with unread bytes would
    // reset the link, and the client would not learn that the host closed it.
    shutdown(m_clientFd, SHUT_WR);
    m_closing.push_back({m_clientFd, Clock::now() + std::chrono::milliseconds(kClosingMs)});
    m_clientFd = -1;
    // Unsent frames were meant for that link; later commands go to the next client.
    m_out.clear();
    m_outOffset = 0;
    m_bigLeft = 0;
    m_bigQueuedAll = false;
    m_decoder.Reset();
    m_timedActive = false;
    m_link = Link::kNone;
    m_heartbeat = false;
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
    m_lastArrival = Clock::now();
    m_decoder.Feed(buffer, static_cast<std::size_t>(got));
    movrawire::Frame frame;
    // Acknowledgements of one read are taken, and reported, as one.
    std::uint64_t acked = 0;
    const int client = m_clientFd;
    for (;;) {
        const auto result = m_decoder.Next(frame);
        if (result == movrawire::FrameDecoder::Result::kNeedMore)
            break;
        if (result == movrawire::FrameDecoder::Result::kError) {
            Emit("error protocol " + m_decoder.Error());
            DropClient();
            return;
        }
        HandleRequest(frame, acked);
        if (m_clientFd != client)
            return;
    }
    if (acked != 0)
        Acknowledged(acked);
}

void Simulator::HandleRequest(const movrawire::Frame &frame, std::uint64_t &ackedNow)
{
    // So a test can see what a client says first on every link (its hello, if any).
    if (!m_firstFrameSeen) {
        m_firstFrameSeen = true;
        Emit("first frame " + FrameName(frame.type));
    }
    if (m_link == Link::kDeciding && frame.type != movrawire::kHello)
        DecidePlain();
    if (m_protocol >= 2) {
        if (frame.type == movrawire::kHello) {
            AnswerHello(frame);
            return;
        }
        if (m_link == Link::kSequenced && frame.type == movrawire::kAck) {
            const std::uint64_t seq = movrawire::DecodeSeq(frame);
            // An ack beyond every number given covers messages that do not exist yet:
            // taking it would drop, unsent, everything the host keeps.
            if (seq > m_highestGiven)
                Emit("ignored ack " + std::to_string(seq) + ": never sent (newest " + std::to_string(m_highestGiven) +
                     ")");
            else
                ackedNow = std::max(ackedNow, seq);
            return;
        }
        if (m_link == Link::kSequenced && frame.type == movrawire::kPing)
            return; // it only had to arrive
    }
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

void Simulator::AnswerHello(const movrawire::Frame &frame)
{
    movrawire::Hello hello;
    // One hello per link counts; a later one changes nothing.
    if (m_link == Link::kSequenced || !movrawire::DecodeHello(frame, hello, false))
        return;
    const std::uint32_t features = hello.features & movrawire::kAllFeatures;
    Emit("hello revision=" + std::to_string(hello.revision) + " features=" + std::to_string(features));
    movrawire::Hello answer;
    answer.features = features;
    answer.hostId = m_state.hostId;
    answer.nextSeq = m_state.nextSeq;
    std::string head = movrawire::EncodeHostHello(answer);
    const bool numbered = (features & movrawire::kFeatureSequenced) != 0;
    m_heartbeat = numbered && (features & movrawire::kFeatureHeartbeat) != 0;
    if (numbered) {
        // Everything not acknowledged goes again, oldest first, before anything new.
        for (const KeptMessage &kept : m_state.unacked)
            head += movrawire::EncodeSequenced(kept.seq, kept.text);
        if (!m_state.unacked.empty())
            Emit("resent " + std::to_string(m_state.unacked.size()) + " messages");
        auto &unacked = m_state.unacked;
        unacked.erase(std::remove_if(unacked.begin(), unacked.end(), [](const KeptMessage &kept) { return kept.once; }),
                      unacked.end());
    } else {
        head += PlainFramesOfKept();
    }
    // Nothing went out while the host waited for the hello, so the answer goes first; a
    // hello that comes after the wait follows what the link of the first revision has
    // been sent.
    if (m_link == Link::kDeciding)
        m_out.insert(0, head);
    else
        m_out += head;
    m_link = numbered ? Link::kSequenced : Link::kPlain;
    FlushClient();
}

std::string Simulator::PlainFramesOfKept()
{
    // A client of the first revision gets what was kept for the next client the way it
    // always did, and nothing is kept for it.
    std::string frames;
    for (const KeptMessage &kept : m_state.unacked)
        frames += movrawire::EncodeMessage(kept.text);
    m_state.unacked.clear();
    return frames;
}

void Simulator::DecidePlain()
{
    m_out.insert(0, PlainFramesOfKept()); // nothing was sent while deciding
    m_link = Link::kPlain;
    FlushClient();
}

void Simulator::Acknowledged(std::uint64_t seq)
{
    // Everything sent up to the message numbered `seq` is acknowledged. Numbers only
    // grow unless @seq made them jump; then "up to" goes by the order they were sent.
    auto &unacked = m_state.unacked;
    const auto named =
        std::find_if(unacked.begin(), unacked.end(), [seq](const KeptMessage &kept) { return kept.seq == seq; });
    if (named != unacked.end())
        unacked.erase(unacked.begin(), named + 1);
    while (!unacked.empty() && unacked.front().seq <= seq)
        unacked.pop_front();
    Emit("ack " + std::to_string(seq));
}

long long Simulator::KeptCount() const
{
    // A message that goes out once is not waiting for an acknowledgement.
    return std::count_if(m_state.unacked.begin(), m_state.unacked.end(),
                         [](const KeptMessage &kept) { return !kept.once; });
}

void Simulator::Forget()
{
    // As after a restart without its state file: the same host, nothing kept, numbers
    // from 1 again. The current link stays up; its client learns of it from the hello
    // of its next link.
    const long long kept = KeptCount();
    m_state.unacked.clear();
    m_state.nextSeq = 1;
    m_highestGiven = 0;
    std::string error;
    if (!m_statePath.empty() && !WriteState(m_statePath, m_state, error))
        Emit("error cannot keep the state: " + error);
    Emit("forgot " + std::to_string(kept) + " messages; next number 1");
}

void Simulator::SetNextNumber(const std::string &argument)
{
    std::uint64_t seq = 0;
    if (!ParseSeq(argument, seq)) {
        Emit("error @seq needs a number from 1 to 18446744073709551615");
        return;
    }
    m_state.nextSeq = seq;
    Emit("next number " + std::to_string(seq));
}

void Simulator::KeepTime()
{
    if (m_clientFd < 0)
        return;
    const Clock::time_point now = Clock::now();
    if (m_link == Link::kDeciding && now >= m_decideBy) {
        DecidePlain();
        return;
    }
    if (m_link != Link::kSequenced || !m_heartbeat)
        return;
    const auto silenceLimit = std::chrono::milliseconds(movrawire::kSilenceLimitMs);
    if (now - m_lastArrival >= silenceLimit) {
        // What arrived while the host was busy since its last poll counts too.
        ReadClient();
        if (m_clientFd < 0 || Clock::now() - m_lastArrival < silenceLimit)
            return;
        Emit("client silent for 15 s");
        DropClient();
        return;
    }
    // Frames still waiting for the client will go; a ping is for an idle link.
    if (m_out.size() == m_outOffset && m_bigLeft == 0 &&
        now - m_lastSend >= std::chrono::milliseconds(movrawire::kPingAfterMs)) {
        m_out += movrawire::EncodePing();
        FlushClient();
    }
}

int Simulator::MsUntilNextDeadline() const
{
    const Clock::time_point now = Clock::now();
    auto until = [now](Clock::time_point due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
        return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
    };
    int wait = MsUntilNextMessage();
    auto sooner = [&wait](int ms) { wait = wait < 0 ? ms : std::min(wait, ms); };
    for (const Closing &closing : m_closing)
        sooner(until(closing.deadline));
    if (m_clientFd >= 0 && m_link == Link::kDeciding)
        sooner(until(m_decideBy));
    if (m_clientFd >= 0 && m_link == Link::kSequenced && m_heartbeat) {
        sooner(until(m_lastArrival + std::chrono::milliseconds(movrawire::kSilenceLimitMs)));
        if (m_out.size() == m_outOffset && m_bigLeft == 0)
            sooner(until(m_lastSend + std::chrono::milliseconds(movrawire::kPingAfterMs)));
    }
    return wait;
}

std::string Simulator::FrameFor(const std::string &gbk)
{
    // Only a client of the first revision gets plain messages; for any other (or none
    // yet) the host numbers the message and keeps it until it is acknowledged.
    if (m_protocol < 2 || m_link == Link::kPlain)
        return movrawire::EncodeMessage(gbk);
    const std::uint64_t seq = m_state.nextSeq++;
    if (m_state.nextSeq == 0)
        m_state.nextSeq = 1; // numbers are never 0: after 2^64-1 they go on at 1
    m_highestGiven = std::max(m_highestGiven, seq);
    // A text with a NUL byte goes out once (see KeptMessage): kept only until a link takes it.
    const bool once = gbk.find('\0') != std::string::npos;
    if (m_link != Link::kSequenced || !once)
        m_state.unacked.push_back({seq, gbk, once});
    return m_link == Link::kSequenced ? movrawire::EncodeSequenced(seq, gbk) : std::string();
}

void Simulator::Enqueue(const std::string &gbk) { m_out += FrameFor(gbk); }

bool Simulator::QueueNextBig()
{
    if (m_bigLeft <= 0 || (m_link != Link::kPlain && m_link != Link::kSequenced))
        return false;
    // Made one at a time as the client reads: a thousand messages of 16 MiB never sit
    // in memory together.
    std::string text = "{\"message\":\"status\",\"connect\":" + std::to_string(m_scenario.connect) +
                       ",\"seq\":" + std::to_string(m_bigSeq) + ",\"pad\":\"";
    const std::string tail = "\"}";
    text.append(m_bigSize > text.size() + tail.size() ? m_bigSize - text.size() - tail.size() : 0, 'x');
    text += tail;
    m_out = FrameFor(text);
    m_outOffset = 0;
    ++m_bigSeq;
    if (--m_bigLeft == 0)
        m_bigQueuedAll = true;
    return true;
}

void Simulator::FlushClient()
{
    // While the host waits for a hello it sends nothing: the hello decides the framing.
    if (m_link == Link::kDeciding)
        return;
    // At most one new @big message per call: making one takes long enough (most of a
    // second under a sanitizer) that the host goes back to reading between them.
    bool madeBig = false;
    while (m_clientFd >= 0 && (m_outOffset < m_out.size() || (!madeBig && (madeBig = QueueNextBig())))) {
        const ssize_t sent = send(m_clientFd, m_out.data() + m_outOffset, m_out.size() - m_outOffset,
                                  MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_outOffset += static_cast<std::size_t>(sent);
            m_lastSend = Clock::now();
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
    Enqueue(gbk);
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
    } else if (command == "unacked") {
        Emit("unacked " + std::to_string(KeptCount()));
    } else if (command == "forget" || command == "seq") {
        if (m_protocol < 2)
            Emit("error @" + command + " needs a numbering host (--protocol 2)");
        else if (command == "forget")
            Forget();
        else
            SetNextNumber(argument);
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
        if (!DecodeByteLiteral(argument, bytes))
            Emit("error @raw needs a JSON string of characters up to \\u00ff");
        else
            Queue(bytes);
    } else if (command == "wire") {
        std::string bytes;
        if (!DecodeByteLiteral(argument, bytes)) {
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
            Enqueue(FloodMessage(m_scenario.connect, seq));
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
