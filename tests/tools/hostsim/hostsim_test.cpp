// movra-hostsim on its own, driven through its command line and standard input and
// spoken to over a bare socket with the link's framing.
// Narrow literals are GBK (what arrives on the wire); u8 literals are what is typed.
#include "movraclient/wire.h"
#include "support/childprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using movratest::ChildProcess;

// An upper bound, not a delay: BareClient's reads return as soon as their frame has come, so only
// a wait that fails takes the full 15 s.
constexpr std::chrono::milliseconds kWait = 15s;

std::string HostsimPath()
{
    // Without MOVRA_BIN_DIR the path is relative to the working directory. The TempDir objects
    // here are made with false, which leaves the working directory alone, so the path still leads
    // to the program after they exist.
    const char *dir = std::getenv("MOVRA_BIN_DIR");
    return std::string(dir != nullptr ? dir : "bin") + "/movra-hostsim";
}

// A client of the simulator that speaks frames over a plain socket.
class BareClient {
public:
    // A connection that is refused leaves m_fd at -1 rather than throwing, so a test must ask Ok()
    // before it relies on the later calls.
    explicit BareClient(int port)
    {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~BareClient() { Close(); }
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;

    bool Ok() const { return m_fd >= 0; }
    // May be called again: m_fd goes back to -1, so the destructor closes nothing after an
    // explicit Close.
    void Close()
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool Send(const std::string &bytes)
    {
        // MSG_NOSIGNAL turns a write to a link the host has closed into a false result; without it
        // SIGPIPE would end the test program. A short write counts as failure too, and an empty
        // string succeeds, since send returns 0 for 0 bytes.
        return m_fd >= 0 && send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The next frame of any type; nothing at the deadline or when the host closed the link.
    std::optional<movrawire::Frame> ReadFrame(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        movrawire::Frame frame;
        for (;;) {
            // The decoder is asked before the socket, because one recv can bring several frames
            // and the later ones are then waiting here.
            const auto result = m_decoder.Next(frame);
            if (result == movrawire::FrameDecoder::Result::kFrame)
                return frame;
            if (result == movrawire::FrameDecoder::Result::kError || !Fill(deadline))
                return std::nullopt;
        }
    }
    // The next frame's bytes as they came, framing included (for byte-exact checks).
    std::optional<std::string> ReadFrameBytes(std::chrono::milliseconds timeout = kWait)
    {
        const auto frame = ReadFrame(timeout);
        if (!frame)
            return std::nullopt;
        // The bytes are built again from the decoded type and payload with the encoder that the
        // expected values come from, so the checks compare both fields at once.
        return movrawire::EncodeFrame(frame->type, frame->payload);
    }
    // The next message's text; nothing at the deadline or when the host closed the link.
    std::optional<std::string> ReadMessage(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        movrawire::Frame frame;
        for (;;) {
            const auto result = m_decoder.Next(frame);
            if (result == movrawire::FrameDecoder::Result::kFrame && frame.type == movrawire::kMessage)
                return frame.payload;
            if (result == movrawire::FrameDecoder::Result::kError)
                return std::nullopt;
            // Frames of another type, such as a ping, are dropped for good; the loop goes back to
            // the decoder without reading, since more frames may be in it already. A test that
            // needs those frames uses ReadFrame.
            if (result == movrawire::FrameDecoder::Result::kFrame)
                continue;
            if (!Fill(deadline))
                return std::nullopt;
        }
    }
    // Exactly `count` bytes as they come, frames or not (a frame holding a NUL byte,
    // which the decoder refuses); for a client that reads nothing through the decoder.
    std::optional<std::string> ReadRaw(std::size_t count, std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string bytes;
        // Once the decoder has taken bytes from the socket, some of the stream may sit inside it,
        // so a raw read would start at an unknown place. The method then gives nothing at all,
        // whatever count is.
        while (!m_fed && bytes.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLIN, 0};
            // poll takes a negative timeout as no timeout, so the time left is clamped to 0 once
            // the deadline has passed.
            if (m_fd < 0 || poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
                return std::nullopt;
            char buffer[4096];
            // Asks for no more than is still missing: with 10 of 16 bytes in hand at most 6 are
            // read, and what follows stays in the socket.
            const ssize_t n = recv(m_fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0)
                return std::nullopt;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return m_fed ? std::nullopt : std::optional<std::string>(bytes);
    }
    // True when the host closes the link before the deadline.
    bool WaitForClose(std::chrono::milliseconds timeout = kWait)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // Reads on through whatever the host still sends, because recv reports the close only
        // after the bytes before it. The frames go into the decoder and can be read afterwards; a
        // timeout leaves m_closed false and so gives false.
        while (Fill(deadline)) {
        }
        return m_closed;
    }

private:
    // Does one poll and one recv and hands the bytes to m_decoder. False stands for no descriptor,
    // a timeout or the end of the link; m_closed tells the last from the others, and a recv error
    // counts as the end too.
    bool Fill(std::chrono::steady_clock::time_point deadline)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{m_fd, POLLIN, 0};
        if (m_fd < 0 || poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0))) <= 0)
            return false;
        char buffer[65536];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_decoder.Feed(buffer, static_cast<std::size_t>(n));
        m_fed = true;
        return true;
    }

    int m_fd = -1;
    bool m_closed = false;
    bool m_fed = false; // the decoder got bytes: ReadRaw cannot be used any more
    movrawire::FrameDecoder m_decoder;
};

// Runs the simulator to its end with the given arguments; its exit status and output.
struct Finished {
    std::optional<movratest::ExitStatus> status;
    std::string output;
};

Finished RunToEnd(const std::vector<std::string> &args)
{
    ChildProcess child;
    movratest::ChildOptions options;
    // With /dev/null as standard input the program can wait for no typed command, and with stderr
    // merged its error text lands in output, where the cases look for it.
    options.stdinFromDevNull = true;
    options.mergeStderr = true;
    Finished finished;
    if (!child.Start(HostsimPath(), args, options))
        return finished;
    // Output is read until no line comes before the exit is waited for, so a child with much to
    // print is not held up by a full pipe.
    while (child.ReadLine(kWait)) {
    }
    finished.status = child.Wait(kWait);
    finished.output = child.Transcript();
    return finished;
}

// Starts the simulator with `args` on a free port and reads its first lines: the port
// and, from a numbering host, its id.
struct StartedHost {
    int port = 0;
    std::string hostId; // hex, as printed; empty for --protocol 1
};

std::optional<StartedHost> StartHost(ChildProcess &host, std::vector<std::string> args)
{
    // Port 0 lets the system choose, so tests running side by side do not collide; the real number
    // is read back below.
    args.insert(args.begin(), {"--port", "0"});
    if (!host.Start(HostsimPath(), args))
        return std::nullopt;
    const auto endpoint = movratest::WaitForListening(host, kWait);
    if (!endpoint || endpoint->host != "127.0.0.1")
        return std::nullopt;
    StartedHost started;
    started.port = endpoint->port;
    // A host of protocol 1 prints no id, so there is no second line to wait for. The check is for
    // an argument equal to "1" anywhere in the list, so no other option may be given that value.
    if (std::find(args.begin(), args.end(), "1") == args.end()) {
        const auto line = host.ReadLine(kWait);
        // The prefix "host id " has 8 characters and the id 16 hex digits, which makes 24;
        // substr(8) then leaves just the digits.
        if (!line || line->rfind("host id ", 0) != 0 || line->size() != 24)
            return std::nullopt;
        started.hostId = line->substr(8);
    }
    return started;
}

// Gives each test its own simulator, directory and port. A test calls Start first, then talks to
// the program through m_host's standard input and output and through BareClient objects on m_port.
class HostsimTest : public ::testing::Test {
protected:
    // Starts the simulator on a free port with `scenario` (UTF-8 JSON; none when empty).
    void Start(const std::string &scenario = {}, std::vector<std::string> args = {})
    {
        if (!scenario.empty()) {
            movratest::WriteFileBytes(m_dir.file("scenario.json"), scenario);
            args.push_back("--scenario");
            args.push_back(m_dir.file("scenario.json").string());
        }
        const auto started = StartHost(m_host, args);
        // An ASSERT in a helper leaves only the helper: after a failure here the test itself goes
        // on, with m_port still 0.
        ASSERT_TRUE(started.has_value()) << m_host.error() << m_host.Transcript();
        m_port = started->port;
        m_hostId = started->hostId;
    }
    bool Expect(const std::string &line) { return m_host.WaitForLine(line, kWait).has_value(); }

    // Declared before m_host and so destroyed after it: the scenario and state files outlive the
    // object that runs the program.
    movratest::TempDir m_dir{false};
    ChildProcess m_host;
    int m_port = 0;
    std::string m_hostId;
};

// Each row runs the program to its end and looks for one piece of its output. The errors give exit
// status 2, --help gives 0.
TEST(HostsimCommandLineTest, ArgumentsAndScenarioErrors)
{
    movratest::TempDir dir(false);
    struct Case {
        const char *name;
        std::string scenario; // written to a file and passed with --scenario when not empty
        std::vector<std::string> args;
        int exitCode;
        std::string outputHas;
    };
    // 65536 is one more than the highest TCP port. The JSON rows go from a broken document over
    // wrong types to text that GBK cannot hold; the last rows name state files that are written
    // below, before the loop runs the program.
    const Case cases[] = {
        {"help", "", {"--help"}, 0, "@flood N"},
        {"unknown argument", "", {"--verbose"}, 2, "unknown argument --verbose"},
        {"missing value", "", {"--port"}, 2, "--port needs a value"},
        {"port out of range", "", {"--port", "65536"}, 2, "--port needs a number"},
        {"port not a number", "", {"--port", "12a"}, 2, "--port needs a number"},
        {"no such scenario", "", {"--scenario", dir.file("missing.json").string()}, 2, "cannot be read"},
        {"scenario not JSON", "{", {}, 2, "not a JSON object"},
        {"scenario an array", "[]", {}, 2, "not a JSON object"},
        {"connect as text", R"({"connect":"1"})", {}, 2, "\"connect\" must be a whole number"},
        {"connect with a fraction", R"({"connect":1.5})", {}, 2, "\"connect\" must be a whole number"},
        {"table not an array", u8R"({"基本分区":{}})", {}, 2, "must be an array"},
        {"messages not an array", R"({"messages":{}})", {}, 2, "\"messages\" must be an array"},
        {"message without after_ms", R"({"messages":[{"message":{}}]})", {}, 2, "messages[0]: \"after_ms\""},
        {"negative after_ms", R"({"messages":[{"after_ms":0,"message":1},{"after_ms":-1,"message":1}]})", {}, 2,
         "messages[1]: \"after_ms\""},
        {"message missing", R"({"messages":[{"after_ms":1}]})", {}, 2, "\"message\" is missing"},
        {"character GBK lacks", u8R"({"messages":[{"after_ms":1,"message":"😀"}]})", {}, 2, "GBK lacks"},
        {"name GBK lacks in a table", u8R"({"基本分区":[{"areaName":"😀"}]})", {}, 2, "area tables"},
        {"trail_5c neither raw nor doubled", R"({"trail_5c":"twice"})", {}, 2,
         R"("trail_5c" must be "raw" or "doubled")"},
        {"protocol 3", "", {"--protocol", "3"}, 2, "--protocol needs 1 or 2"},
        {"state with protocol 1", "", {"--protocol", "1", "--state", dir.file("state").string()}, 2,
         "--state needs --protocol 2"},
        {"state file of something else", "", {"--state", dir.file("other.state").string()}, 2,
         "is not a movra-hostsim state file"},
        {"state file cut off", "", {"--state", dir.file("cut.state").string()}, 2,
         "kept message 2 is cut off or out of order"},
        {"state file numbers going back", "", {"--state", dir.file("back.state").string()}, 2,
         "kept message 2 is cut off or out of order"},
    };
    movratest::WriteFileBytes(dir.file("other.state"), "{\"connect\":1}\n");
    // The header announces two kept messages. Both damaged files start with a whole message
    // numbered 3; the first then breaks off 12 bytes into message 4, the second goes back to
    // number 2. The "message 2" in the expected error is the place in the file, not the number.
    const std::string head = "movra-hostsim state 1\nhost 00000000000000ff\nnext 9\nkept 2\n";
    const std::string first = movrawire::EncodeSequenced(3, "{}");
    movratest::WriteFileBytes(dir.file("cut.state"),
                              head + first + movrawire::EncodeSequenced(4, "{}").substr(0, 12));
    movratest::WriteFileBytes(dir.file("back.state"), head + first + movrawire::EncodeSequenced(2, "{}"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (!c.scenario.empty()) {
            movratest::WriteFileBytes(dir.file("scenario.json"), c.scenario);
            args = {"--scenario", dir.file("scenario.json").string()};
        }
        const Finished finished = RunToEnd(args);
        ASSERT_TRUE(finished.status.has_value()) << finished.output;
        EXPECT_TRUE(finished.status->exited);
        EXPECT_EQ(finished.status->code, c.exitCode) << finished.output;
        EXPECT_NE(finished.output.find(c.outputHas), std::string::npos) << finished.output;
    }
}

TEST_F(HostsimTest, ScenarioMessagesGoToTheFirstClientOnly)
{
    // With a byte order mark, as Windows editors write it.
    Start(std::string("\xEF\xBB\xBF") + u8R"({
      "connect": 5,
      "基本分区": [{"areaNo": "1", "areaName": "办公区", "防区": [{"zoneNo": "1", "zoneName": "前门"}]}],
      "messages": [
        {"after_ms": 0, "message": {"message": "heartbeat", "n": 1}},
        {"after_ms": 30, "message": {"message": "status", "text": "办公区已布防"}},
        {"after_ms": 0, "message": [1, null]},
        {"after_ms": 3600000, "message": "never: the first client leaves before"}
      ]
    })");
    BareClient first(m_port);
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(Expect("client connected"));
    // The scenario is parsed and written anew: the spaces around the members are gone, and the
    // text leaves in GBK although the file is UTF-8.
    EXPECT_EQ(first.ReadMessage(), R"({"message":"heartbeat","n":1})");
    EXPECT_EQ(first.ReadMessage(), R"({"message":"status","text":"办公区已布防"})");
    EXPECT_EQ(first.ReadMessage(), "[1,null]") << "file order, even when due earlier";
    first.Close();
    // The second client must arrive after the first has gone, or it would replace it, which
    // ClientsComeAndGo tests.
    ASSERT_TRUE(Expect("client disconnected"));

    BareClient second(m_port);
    ASSERT_TRUE(second.Ok());
    ASSERT_TRUE(Expect("client connected"));
    ASSERT_TRUE(second.Send(movrawire::EncodeAreaInfo(5)));
    EXPECT_TRUE(Expect("areainfo connect=5"));
    // The table comes from the scenario, and 键盘分区, which it does not give, goes out as an empty
    // array. ReadMessage returns the first message on this link, so a scenario message sent before
    // it would fail the comparison.
    EXPECT_EQ(second.ReadMessage(),
              R"({"message":"设备信息","connect":5,"键盘分区":[],)"
              R"("基本分区":[{"areaNo":"1","areaName":"办公区","防区":[{"zoneNo":"1","zoneName":"前门"}]}]})")
        << "the device information comes first: no scenario messages for later clients";
}

TEST_F(HostsimTest, StandardInputCommands)
{
    Start(R"({"connect":3})");
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Expect("client connected"));

    struct Case {
        std::string typed;
        std::optional<std::string> sent;    // the message that goes out, if any
        std::optional<std::string> logLine; // the output line it gives, if any
    };
    const Case cases[] = {
        {u8R"({"message":"status","name":"仓库"})", R"({"message":"status","name":"仓库"})", {}},
        {"  {\"spaced\" : true}\r", "  {\"spaced\" : true}", {}},
        {"@alarm 2 6", R"({"message":"alarm","connect":3,"eventflag":0,"partcode":2,"guardcode":6})", {}},
        {"@alarm -1 7 1", R"({"message":"alarm","connect":3,"eventflag":1,"partcode":-1,"guardcode":7})", {}},
        {R"(@raw "a\r\nb\u009c\u005c\u00ff")", "a\r\nb\x9c\x5c\xff", {}},
        {u8R"(@raw "\u00C4Ä\/\"\\\b\f\t")", "\xc4\xc4/\"\\\b\f\t", {}},
        {"@flood 2", R"({"message":"status","connect":3,"seq":0})", {}},
        {"# a comment", {}, {}},
        {"", {}, {}},
        {"not json", {}, "error not a JSON text"},
        {u8R"({"message":"😀"})", {}, "error text is not UTF-8 or has characters GBK lacks"},
        {"@alarm 2", {}, "error @alarm needs partcode guardcode [eventflag]"},
        {"@alarm 2 x", {}, "error @alarm needs partcode guardcode [eventflag]"},
        {"@alarm 1 2 3 4", {}, "error @alarm needs partcode guardcode [eventflag]"},
        {R"(@raw "\u0100")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {"@raw 12", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {R"(@raw "a" "b")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {R"(@raw "a\")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {R"(@raw "\u00f")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {R"(@raw "\x41")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {u8R"(@raw "Ā")", {}, "error @raw needs a JSON string of characters up to \\u00ff"},
        {R"(@wire "\u0100")", {}, "error @wire needs a JSON string of characters up to \\u00ff"},
        {"@flood 0", {}, "error @flood needs a count from 1 to 1000000"},
        {"@seq 0", {}, "error @seq needs a number from 1 to 18446744073709551615"},
        {"@seq -1", {}, "error @seq needs a number from 1 to 18446744073709551615"},
        {"@seq 18446744073709551616", {}, "error @seq needs a number from 1 to 18446744073709551615"},
        {"@seq 1 2", {}, "error @seq needs a number from 1 to 18446744073709551615"},
        {"@seq", {}, "error @seq needs a number from 1 to 18446744073709551615"},
        {"@launch", {}, "error unknown command @launch"},
    };
    int marker = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(m_host.WriteLine(c.typed));
        if (c.logLine) {
            EXPECT_TRUE(Expect(*c.logLine)) << m_host.Transcript();
        }
        if (c.sent) {
            EXPECT_EQ(client.ReadMessage(), *c.sent);
        }
        // The row's own message was seq 0; the second must be read here or it would be taken for
        // the marker.
        if (c.typed == "@flood 2") {
            EXPECT_EQ(client.ReadMessage(), R"({"message":"status","connect":3,"seq":1})");
        }
        // Whatever else the line sent would arrive before this marker.
        const std::string next = "{\"marker\":" + std::to_string(++marker) + "}";
        ASSERT_TRUE(m_host.WriteLine(next));
        // ReadMessage gives the next message on the link, so equality with the numbered marker
        // proves that the row sent nothing more. The number keeps a late marker of an earlier row
        // from passing for this one.
        EXPECT_EQ(client.ReadMessage(), next);
    }
}

TEST_F(HostsimTest, RequestsAreLoggedAndABrokenStreamEndsTheLink)
{
    Start();
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Expect("client connected"));
    // Four frames in one write, which the host has to split again. -1 and 2147483647 test the sign
    // and the upper end of a 32-bit int, and 0x7E is the 126 of the ignored frame, after which the
    // stream goes on.
    ASSERT_TRUE(client.Send(movrawire::EncodeOperation(movrawire::kPlace, 1, 3, 12) +
                            movrawire::EncodeOperation(movrawire::kRemove, -1, 2, 2147483647) +
                            movrawire::EncodeFrame(0x7E, "later") + movrawire::EncodeAreaInfo(1)));
    EXPECT_TRUE(Expect("place connect=1 type=3 number=12"));
    EXPECT_TRUE(Expect("remove connect=-1 type=2 number=2147483647"));
    EXPECT_TRUE(Expect("ignored frame type=126"));
    EXPECT_TRUE(Expect("areainfo connect=1"));
    EXPECT_EQ(client.ReadMessage(), R"({"message":"设备信息","connect":1,"键盘分区":[],"基本分区":[]})")
        << "without a scenario: connection 1, empty tables";

    // An HTTP request does not start with the link's magic bytes. Unlike an unknown frame type,
    // this leaves the host no frame boundary to go on from, and it closes the link.
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(Expect("error protocol bad magic"));
    EXPECT_TRUE(Expect("client disconnected"));
    EXPECT_TRUE(client.WaitForClose());
}

struct Trail5CCase {
    const char *name;
    const char *member;     // the scenario's "trail_5c" member and a comma, or nothing
    std::string deviceInfo; // GBK, as sent
    std::string message;
};

class HostsimTrail5CTest : public HostsimTest, public ::testing::WithParamInterface<Trail5CCase> {};

// 淺 is 9C 5C in GBK: sent as those bytes, or with the 5C escaped like the real
// backslash before it.
const Trail5CCase kTrail5CCases[] = {
    {"default", "",
     R"({"message":"设备信息","connect":2,"键盘分区":[],"基本分区":[{"areaNo":"1","areaName":"淺水区","防区":[{"zoneNo":"1","zoneName":"前门\\淺"}]}]})",
     R"({"message":"status","text":"淺滩"})"},
    {"raw", R"("trail_5c":"raw",)",
     R"({"message":"设备信息","connect":2,"键盘分区":[],"基本分区":[{"areaNo":"1","areaName":"淺水区","防区":[{"zoneNo":"1","zoneName":"前门\\淺"}]}]})",
     R"({"message":"status","text":"淺滩"})"},
    {"doubled", R"("trail_5c":"doubled",)",
     R"({"message":"设备信息","connect":2,"键盘分区":[],"基本分区":[{"areaNo":"1","areaName":"淺\水区","防区":[{"zoneNo":"1","zoneName":"前门\\淺\"}]}]})",
     R"({"message":"status","text":"淺\滩"})"},
};

TEST_P(HostsimTrail5CTest, DeviceInformationAndMessagesWriteTheTrailByteAsTold)
{
    const Trail5CCase &c = GetParam();
    // The file holds plain UTF-8 in all three rows; what differs is the member in front. For
    // "doubled" 淺 leaves as 9C 5C 5C instead of 9C 5C, and the zone name's own backslash, already
    // written as 5C 5C in JSON, stays as it is: 5C 5C 9C 5C 5C for \\淺.
    Start(std::string("{") + c.member + u8R"("connect":2,
      "基本分区": [{"areaNo": "1", "areaName": "淺水区", "防区": [{"zoneNo": "1", "zoneName": "前门\\淺"}]}],
      "messages": [{"after_ms": 0, "message": {"message": "status", "text": "淺滩"}}]})");
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Expect("client connected"));
    EXPECT_EQ(client.ReadMessage(), c.message);
    ASSERT_TRUE(client.Send(movrawire::EncodeAreaInfo(2)));
    EXPECT_EQ(client.ReadMessage(), c.deviceInfo);
    // The setting does not reach typed text: even in the "doubled" row 淺 is expected as 9C 5C.
    ASSERT_TRUE(m_host.WriteLine(u8R"({"typed":"淺"})"));
    EXPECT_EQ(client.ReadMessage(), R"({"typed":"淺"})") << "standard input goes out as typed";
}

INSTANTIATE_TEST_SUITE_P(AsItIsOrDoubled, HostsimTrail5CTest, ::testing::ValuesIn(kTrail5CCases),
                         [](const ::testing::TestParamInfo<Trail5CCase> &row) { return std::string(row.param.name); });

TEST_F(HostsimTest, ClientsComeAndGo)
{
    Start();
    // @drop needs a client to act on, while a typed message can wait for one; the first read below
    // shows it is delivered.
    ASSERT_TRUE(m_host.WriteLine("@drop"));
    EXPECT_TRUE(Expect("error no client"));
    // Typed with no client: held for the next one.
    ASSERT_TRUE(m_host.WriteLine(R"({"held":1})"));

    BareClient first(m_port);
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(Expect("client connected"));
    EXPECT_EQ(first.ReadMessage(), R"({"held":1})");

    // A new client replaces the current one.
    BareClient second(m_port);
    ASSERT_TRUE(second.Ok());
    // The host serves one client at a time: it reports the end of the old link before the new one,
    // and the old client sees its socket closed.
    EXPECT_TRUE(Expect("client disconnected"));
    EXPECT_TRUE(Expect("client connected"));
    EXPECT_TRUE(first.WaitForClose());
    ASSERT_TRUE(m_host.WriteLine(R"({"to":"second"})"));
    EXPECT_EQ(second.ReadMessage(), R"({"to":"second"})");

    ASSERT_TRUE(m_host.WriteLine("@drop"));
    EXPECT_TRUE(Expect("client disconnected"));
    EXPECT_TRUE(second.WaitForClose());
}

TEST(HostsimLifetimeTest, EndsOnlyWhenTold)
{
    struct Case {
        const char *name;
        int signal; // 0: "@quit" on standard input
    };
    const Case cases[] = {{"@quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess host;
        ASSERT_TRUE(host.Start(HostsimPath(), {"--port", "0"}));
        const auto endpoint = movratest::WaitForListening(host, kWait);
        ASSERT_TRUE(endpoint.has_value());
        // The @quit row needs standard input open; the signal rows close it first and then prove
        // with a client that the host still runs, so that the exit below is due to the signal and
        // not to the end of input.
        if (c.signal == 0) {
            ASSERT_TRUE(host.WriteLine("@quit"));
        } else {
            // End of input does not stop it: it still takes a client afterwards.
            host.CloseStdin();
            BareClient client(endpoint->port);
            ASSERT_TRUE(client.Ok());
            ASSERT_TRUE(host.WaitForLine("client connected", kWait).has_value()) << host.Transcript();
            ASSERT_TRUE(host.Signal(c.signal));
        }
        const auto status = host.Wait(kWait);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(status->Success()) << "exited " << status->exited << " code " << status->code << " signal "
                                       << status->signal;
    }
}

// Frames as a client of the current revision sees them.
std::string HelloFromHost(const std::string &hostIdHex, std::uint64_t nextSeq, std::uint32_t features = 3)
{
    movrawire::Hello hello;
    // 3 is what the host answers when a client asks for kAllFeatures.
    hello.features = features;
    hello.hostId = std::strtoull(hostIdHex.c_str(), nullptr, 16);
    // The number the next new message will get, in ordinary counting one above the last one given:
    // with messages 1 and 2 numbered it is 3.
    hello.nextSeq = nextSeq;
    return movrawire::EncodeHostHello(hello);
}

// A client that never says hello (every client before numbered messages), or says hello
// without asking for numbers, gets plain messages as before, and the host keeps
// nothing for it: what it did not read is gone when it goes.
TEST_F(HostsimTest, ClientsThatDoNotAskForNumbersGetPlainMessagesAndNothingIsKept)
{
    struct Case {
        const char *name;
        std::optional<std::uint32_t> helloFeatures; // none: no hello at all
    };
    const Case cases[] = {{"no hello", std::nullopt}, {"hello without features", 0u}};
    // One host serves both rows, so numbers given in the first count in the second.
    Start();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Typed with no client: held for the next one.
        ASSERT_TRUE(m_host.WriteLine(R"({"held":1})"));
        ASSERT_TRUE(m_host.WriteLine("@unacked"));
        EXPECT_TRUE(Expect("unacked 1")) << m_host.Transcript();

        BareClient client(m_port);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(Expect("client connected"));
        if (c.helloFeatures) {
            ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(*c.helloFeatures)));
            EXPECT_TRUE(Expect("hello revision=2 features=0"));
            // Numbers 1 and 2 went to the held messages, which left as plain ones.
            EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(m_hostId, 3, 0));
        }
        EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeMessage(R"({"held":1})"));
        ASSERT_TRUE(m_host.WriteLine(R"({"live":2})"));
        // A live message to such a client uses up no number: the second row's hello names 3, which
        // leaves room for just the two held messages.
        EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeMessage(R"({"live":2})"));
        ASSERT_TRUE(m_host.WriteLine("@unacked"));
        // The held message counted as unacked until it was sent; without numbers no
        // acknowledgement can come, so sending is what clears it.
        EXPECT_TRUE(Expect("unacked 0")) << m_host.Transcript();
        client.Close();
        ASSERT_TRUE(Expect("client disconnected"));
    }
    EXPECT_EQ(m_host.Transcript().find("resent"), std::string::npos) << m_host.Transcript();
}

// A client that says hello gets numbered messages; what it has not acknowledged comes
// again, oldest first, after its next hello, before anything new.
TEST_F(HostsimTest, NumberedMessagesAreKeptUntilAcknowledgedAndSentAgainOldestFirst)
{
    Start(R"({"connect":4})");
    ASSERT_TRUE(m_host.WriteLine(R"({"before":"any client"})")); // numbered 1, kept
    // texts[i] is the message that gets number i + 1. The last is what "@alarm 1 2" makes, with
    // connect 4 from the scenario.
    const std::string texts[] = {R"({"before":"any client"})", R"({"n":2})", R"({"n":3})",
                                 R"({"message":"alarm","connect":4,"eventflag":0,"partcode":1,"guardcode":2})"};

    BareClient first(m_port);
    ASSERT_TRUE(first.Ok());
    ASSERT_TRUE(Expect("client connected"));
    ASSERT_TRUE(first.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    EXPECT_TRUE(Expect("hello revision=2 features=3"));
    // Messages typed before any client came are counted as resent too, although this is their
    // first time out.
    EXPECT_TRUE(Expect("resent 1 messages"));
    // The hello names 2, since number 1 is already given, and it comes before the kept message.
    EXPECT_EQ(first.ReadFrameBytes(), HelloFromHost(m_hostId, 2));
    EXPECT_EQ(first.ReadFrameBytes(), movrawire::EncodeSequenced(1, texts[0]));
    ASSERT_TRUE(m_host.WriteLine(texts[1]));
    ASSERT_TRUE(m_host.WriteLine(texts[2]));
    EXPECT_EQ(first.ReadFrameBytes(), movrawire::EncodeSequenced(2, texts[1]));
    EXPECT_EQ(first.ReadFrameBytes(), movrawire::EncodeSequenced(3, texts[2]));

    // Two acknowledgements in one write are taken as one; a repeated hello changes nothing.
    ASSERT_TRUE(first.Send(movrawire::EncodeAck(1) + movrawire::EncodeAck(2) +
                           movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    // Number 2 covers everything before it, so of 1, 2 and 3 just 3 is left.
    EXPECT_TRUE(Expect("ack 2")) << m_host.Transcript();
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    EXPECT_TRUE(Expect("unacked 1")) << m_host.Transcript();
    first.Close();
    ASSERT_TRUE(Expect("client disconnected"));
    // Typed between two clients, so it takes number 4 and joins 3 in what the next hello brings.
    ASSERT_TRUE(m_host.WriteLine("@alarm 1 2"));

    BareClient second(m_port);
    ASSERT_TRUE(second.Ok());
    ASSERT_TRUE(Expect("client connected"));
    ASSERT_TRUE(second.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    EXPECT_TRUE(Expect("resent 2 messages")) << m_host.Transcript();
    EXPECT_EQ(second.ReadFrameBytes(), HelloFromHost(m_hostId, 5));
    EXPECT_EQ(second.ReadFrameBytes(), movrawire::EncodeSequenced(3, texts[2]));
    EXPECT_EQ(second.ReadFrameBytes(), movrawire::EncodeSequenced(4, texts[3]));
    // The answer to a request is a message like any other: numbered and kept.
    ASSERT_TRUE(second.Send(movrawire::EncodeAck(4) + movrawire::EncodeAreaInfo(4)));
    EXPECT_TRUE(Expect("ack 4"));
    // Ack 4 emptied the list before the answer took number 5, so @unacked below counts the answer
    // alone.
    EXPECT_EQ(second.ReadFrameBytes(),
              movrawire::EncodeSequenced(5, R"({"message":"设备信息","connect":4,"键盘分区":[],"基本分区":[]})"));
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    EXPECT_TRUE(Expect("unacked 1")) << m_host.Transcript();
}

// An ack above every number the host gave a message names messages that do not exist:
// it is reported and changes nothing, whether it comes alone or with a good one.
TEST_F(HostsimTest, AnAckForANumberNeverSentIsIgnoredAndEverythingKeptStaysKept)
{
    Start();
    // Held by pointer because the loop swaps in new clients and BareClient cannot be assigned.
    auto client = std::make_unique<BareClient>(m_port);
    ASSERT_TRUE(client->Ok());
    ASSERT_TRUE(client->Send(movrawire::EncodeClientHello(movrawire::kAllFeatures) + movrawire::EncodeAck(1)));
    EXPECT_TRUE(Expect("ignored ack 1: never sent (newest 0)")) << m_host.Transcript();
    ASSERT_TRUE(m_host.WriteLine(R"({"n":1})"));
    ASSERT_TRUE(m_host.WriteLine(R"({"n":2})"));
    EXPECT_EQ(client->ReadFrameBytes(), HelloFromHost(m_hostId, 1));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":1})"));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(2, R"({"n":2})"));

    struct Case {
        std::string acks;                 // sent in one write
        std::vector<std::string> lines;   // the host's lines for them, in order
        std::string unacked;              // what @unacked says afterwards
    };
    // The rows build on each other: two bad acknowledgements leave both messages, then 1 drops the
    // first and 2 the second. Each mixed row is answered with the complaint before the accepted
    // number, in the third row against the order in which they were written.
    const Case cases[] = {
        {movrawire::EncodeAck(3), {"ignored ack 3: never sent (newest 2)"}, "unacked 2"},
        {movrawire::EncodeAck(UINT64_MAX), {"ignored ack 18446744073709551615: never sent (newest 2)"}, "unacked 2"},
        {movrawire::EncodeAck(1) + movrawire::EncodeAck(7), {"ignored ack 7: never sent (newest 2)", "ack 1"},
         "unacked 1"},
        {movrawire::EncodeAck(9) + movrawire::EncodeAck(2), {"ignored ack 9: never sent (newest 2)", "ack 2"},
         "unacked 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.front());
        ASSERT_TRUE(client->Send(c.acks));
        for (const std::string &line : c.lines)
            EXPECT_TRUE(Expect(line)) << m_host.Transcript();
        ASSERT_TRUE(m_host.WriteLine("@unacked"));
        EXPECT_TRUE(Expect(c.unacked)) << m_host.Transcript();
        // Only while both messages are kept does a new hello bring 1 and 2 again, so the reconnect
        // is left out once one has been dropped.
        if (c.unacked != "unacked 2")
            continue;
        // What the host keeps still goes again after the next hello.
        client->Close();
        ASSERT_TRUE(Expect("client disconnected"));
        client = std::make_unique<BareClient>(m_port);
        ASSERT_TRUE(client->Ok());
        ASSERT_TRUE(client->Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
        EXPECT_TRUE(Expect("resent 2 messages")) << m_host.Transcript();
        EXPECT_EQ(client->ReadFrameBytes(), HelloFromHost(m_hostId, 3));
        EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":1})"));
        EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(2, R"({"n":2})"));
    }
}

// A host that lost its state (@forget): the same id, nothing kept, numbers from 1
// again, in its state file at once; the link it has stays up, the next one's hello
// names the new numbering, and acks of the old numbers drop nothing of the new.
TEST_F(HostsimTest, AHostThatForgetsKeepsItsIdAndNumbersFromOneAgain)
{
    const std::string state = m_dir.file("host.state").string();
    Start({}, {"--state", state});
    auto client = std::make_unique<BareClient>(m_port);
    ASSERT_TRUE(client->Ok());
    ASSERT_TRUE(client->Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    // Typing starts after the hello has been handled; a message typed before it would be numbered
    // first, and the hello would name a higher number than 1.
    ASSERT_TRUE(Expect("hello revision=2 features=3"));
    for (const char *text : {R"({"n":1})", R"({"n":2})", R"({"n":3})"})
        ASSERT_TRUE(m_host.WriteLine(text));
    EXPECT_EQ(client->ReadFrameBytes(), HelloFromHost(m_hostId, 1));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":1})"));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(2, R"({"n":2})"));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(3, R"({"n":3})"));
    ASSERT_TRUE(client->Send(movrawire::EncodeAck(1)));
    ASSERT_TRUE(Expect("ack 1"));

    ASSERT_TRUE(m_host.WriteLine("@forget"));
    EXPECT_TRUE(Expect("forgot 2 messages; next number 1")) << m_host.Transcript();
    // Read as soon as the line above has appeared, so the host must have written the file before
    // it printed the line. The comparison is byte for byte: same id, next number 1, nothing kept.
    EXPECT_EQ(movratest::ReadFileBytes(state), "movra-hostsim state 1\nhost " + m_hostId + "\nnext 1\nkept 0\n");
    ASSERT_TRUE(m_host.WriteLine(R"({"n":4})"));
    // The link needs no new hello: the same client simply sees number 1 a second time.
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":4})")) << "on the link it had";
    ASSERT_TRUE(m_host.WriteLine("@drop"));
    EXPECT_TRUE(client->WaitForClose());

    client = std::make_unique<BareClient>(m_port);
    ASSERT_TRUE(client->Ok());
    // 3 belongs to the old numbering; in the new one the highest is 1, so it is refused and
    // {"n":4} stays kept.
    ASSERT_TRUE(client->Send(movrawire::EncodeClientHello(movrawire::kAllFeatures) + movrawire::EncodeAck(3)));
    EXPECT_TRUE(Expect("resent 1 messages")) << m_host.Transcript();
    EXPECT_TRUE(Expect("ignored ack 3: never sent (newest 1)")) << m_host.Transcript();
    EXPECT_EQ(client->ReadFrameBytes(), HelloFromHost(m_hostId, 2));
    EXPECT_EQ(client->ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":4})"));
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    EXPECT_TRUE(Expect("unacked 1")) << m_host.Transcript();
}

// @seq makes a host whose numbers jump: 1, 2^64-1, 2, 3 as a broken host sends them,
// and after the highest number it goes on at 1.
TEST_F(HostsimTest, NumbersJumpWhereTold)
{
    Start();
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(m_hostId, 1));
    struct Step {
        std::string typed;
        std::optional<std::uint64_t> number; // of the message it sends, if any
        std::string line;                    // the host's line for it, if any
    };
    // The messages leave as 1, 2^64-1, 2, 3, 2^64-1, 1. @seq sets the number of the next message,
    // and counting goes on from there; after 2^64-1 comes 1 and not 0.
    const Step steps[] = {
        {R"({"n":1})", 1u, ""},
        {"@seq 18446744073709551615", {}, "next number 18446744073709551615"},
        {R"({"n":2})", UINT64_MAX, ""},
        {"@seq 2", {}, "next number 2"},
        {R"({"n":3})", 2u, ""},
        {R"({"n":4})", 3u, ""},
        {"@seq 18446744073709551615", {}, "next number 18446744073709551615"},
        {R"({"n":5})", UINT64_MAX, ""},
        {R"({"n":6})", 1u, ""},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.typed);
        ASSERT_TRUE(m_host.WriteLine(step.typed));
        if (!step.line.empty()) {
            EXPECT_TRUE(Expect(step.line)) << m_host.Transcript();
        }
        if (step.number) {
            EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(*step.number, step.typed));
        }
    }
    // An ack covers what was sent up to the message it names: 5 and 6 stay kept.
    ASSERT_TRUE(client.Send(movrawire::EncodeAck(3)));
    // Order of sending decides and not size: n 1 to 4 went out up to number 3 and are dropped, and
    // the two messages after it, numbered 2^64-1 and 1, remain.
    EXPECT_TRUE(Expect("ack 3"));
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    EXPECT_TRUE(Expect("unacked 2")) << m_host.Transcript();
}

// The first frame of every link is reported, once, before what the frame brings; a
// link that brings none has no such line.
TEST_F(HostsimTest, ReportsTheFirstFrameOfEveryLink)
{
    Start();
    struct Case {
        const char *name;
        std::string frames;                // what the client sends first, in one write
        std::vector<std::string> lines;    // the host's lines for them, in order
    };
    // Two rows send two frames: there the first decides the "first frame" line, and the lines of
    // both follow. The unknown type is named by its number, 0x7E being 126.
    const Case cases[] = {
        {"hello", movrawire::EncodeClientHello(movrawire::kAllFeatures) + movrawire::EncodeAreaInfo(1),
         {"first frame hello", "hello revision=2 features=3", "areainfo connect=1"}},
        {"a request before the hello",
         movrawire::EncodeAreaInfo(1) + movrawire::EncodeClientHello(movrawire::kAllFeatures),
         {"first frame areainfo", "areainfo connect=1", "hello revision=2 features=3"}},
        {"arming", movrawire::EncodeOperation(movrawire::kPlace, 1, 3, 12), {"first frame place"}},
        {"disarming", movrawire::EncodeOperation(movrawire::kRemove, 1, 3, 12), {"first frame remove"}},
        {"an ack", movrawire::EncodeAck(1), {"first frame ack"}},
        {"a ping", movrawire::EncodePing(), {"first frame ping"}},
        {"a type of a later revision", movrawire::EncodeFrame(0x7E, "x"),
         {"first frame type=126", "ignored frame type=126"}},
        {"nothing", "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BareClient client(m_port);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(Expect("client connected"));
        // For the last row this is an empty string, for which Send gives true without putting
        // anything on the link.
        ASSERT_TRUE(client.Send(c.frames));
        for (const std::string &line : c.lines)
            EXPECT_TRUE(Expect(line)) << m_host.Transcript();
        client.Close();
        EXPECT_TRUE(Expect("client disconnected"));
    }
    const std::string transcript = m_host.Transcript();
    std::size_t lines = 0;
    // Counts over the whole run, to catch a line repeated for a later frame: eight rows less the
    // silent one make seven.
    for (std::size_t at = transcript.find("first frame "); at != std::string::npos;
         at = transcript.find("first frame ", at + 1))
        ++lines;
    EXPECT_EQ(lines, std::size(cases) - 1) << "one per link that sent a frame" << transcript;
}

// A NUL byte, which the link's own rule forbids in a message, can still be sent: a
// client breaks off the link on it, so such a message goes out once, is never kept
// for an acknowledgement and never reaches the state file; @wire sends it bare.
TEST_F(HostsimTest, SendsANulByteWhenToldAndKeepsNoMessageHoldingOne)
{
    const std::string state = m_dir.file("host.state").string();
    Start({}, {"--state", state});
    // Typed while no client is there: held for the next one, in order.
    ASSERT_TRUE(m_host.WriteLine(R"({"n":1})"));
    ASSERT_TRUE(m_host.WriteLine(R"(@raw "a\u0000b")"));
    ASSERT_TRUE(m_host.WriteLine(R"({"n":3})"));
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    // Three messages wait but two count: the one with the NUL byte is left out of what is kept.
    EXPECT_TRUE(Expect("unacked 2")) << m_host.Transcript();
    {
        BareClient client(m_port);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
        // All three go out at the hello, the NUL one included, so this number is one more than
        // @unacked gave.
        EXPECT_TRUE(Expect("resent 3 messages")) << m_host.Transcript();
        ASSERT_TRUE(m_host.WriteLine(R"(@raw "\u0000")"));
        ASSERT_TRUE(m_host.WriteLine(R"(@wire "\u0000MV")"));
        // Built by count, since the literal "\0" would make an empty std::string.
        const std::string nul(1, '\0');
        // The whole stream in order. The hello names 4 because three numbers are given; @raw then
        // takes 4, while @wire adds its three bytes without number or frame.
        const std::string expected = HelloFromHost(m_hostId, 4) + movrawire::EncodeSequenced(1, R"({"n":1})") +
                                     movrawire::EncodeSequenced(2, "a" + nul + "b") +
                                     movrawire::EncodeSequenced(3, R"({"n":3})") + movrawire::EncodeSequenced(4, nul) +
                                     nul + "MV";
        // Read raw because the decoder refuses a frame with a NUL byte; it is also the first read
        // of this client, as ReadRaw demands.
        EXPECT_EQ(client.ReadRaw(expected.size()), expected);
        // Nothing was acknowledged, yet the count has not grown: message 4 holds a NUL byte as
        // well.
        ASSERT_TRUE(m_host.WriteLine("@unacked"));
        EXPECT_TRUE(Expect("unacked 2")) << m_host.Transcript();
    }
    ASSERT_TRUE(Expect("client disconnected"));
    ASSERT_TRUE(m_host.WriteLine("@quit"));
    const auto status = m_host.Wait(kWait);
    ASSERT_TRUE(status && status->Success()) << m_host.Transcript();

    // The state file holds the two kept messages and is read back.
    ChildProcess restarted;
    const auto started = StartHost(restarted, {"--state", state});
    ASSERT_TRUE(started.has_value()) << restarted.Transcript();
    BareClient client(started->port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    EXPECT_TRUE(restarted.WaitForLine("resent 2 messages", kWait).has_value()) << restarted.Transcript();
    // Numbers 2 and 4 were used though their messages are not in the file, so the numbering goes
    // on at 5 and the client sees a gap between 1 and 3.
    EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(m_hostId, 5));
    EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":1})"));
    EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(3, R"({"n":3})"));
}

// A client that says nothing for 15 s is dropped; an idle link gets a ping after 5 s.
TEST_F(HostsimTest, PingsAnIdleClientAndDropsASilentOne)
{
    Start();
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Expect("client connected"));
    // The last thing this client sends; from here on it just listens and leaves the pings without
    // an answer.
    ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(m_hostId, 1));
    EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodePing());
    EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodePing());
    // The pings came after about 5 and 10 s, which leaves about 5 s of the 15 for this wait.
    EXPECT_TRUE(Expect("client silent for 15 s")) << m_host.Transcript();
    EXPECT_TRUE(Expect("client disconnected"));
    EXPECT_TRUE(client.WaitForClose());
}

TEST_F(HostsimTest, AHostOfTheFirstRevisionSkipsTheHello)
{
    Start({}, {"--protocol", "1"});
    EXPECT_EQ(m_hostId, "");
    BareClient client(m_port);
    ASSERT_TRUE(client.Ok());
    ASSERT_TRUE(Expect("client connected"));
    ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
    // 32 is the type of the hello frame; to this host it is a type like any unknown one, and the
    // link stays up.
    EXPECT_TRUE(Expect("ignored frame type=32"));
    ASSERT_TRUE(m_host.WriteLine("@alarm 2 6"));
    EXPECT_EQ(client.ReadFrameBytes(),
              movrawire::EncodeMessage(R"({"message":"alarm","connect":1,"eventflag":0,"partcode":2,"guardcode":6})"));
    ASSERT_TRUE(m_host.WriteLine("@unacked"));
    EXPECT_TRUE(Expect("unacked 0"));
    for (const char *command : {"forget", "seq"}) {
        ASSERT_TRUE(m_host.WriteLine(std::string("@") + command + " 5"));
        EXPECT_TRUE(Expect(std::string("error @") + command + " needs a numbering host (--protocol 2)"));
    }
}

// --state keeps the host id, the numbering and what is not acknowledged across a
// restart, however the host was ended.
TEST(HostsimStateTest, KeptAcrossARestart)
{
    struct Case {
        const char *name;
        int signal; // 0: "@quit"
    };
    const Case cases[] = {{"@quit", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each row, so no state of an earlier row is picked up.
        movratest::TempDir dir(false);
        const std::string state = dir.file("host.state").string();
        std::string hostId;
        int port = 0;
        {
            ChildProcess host;
            const auto started = StartHost(host, {"--state", state});
            ASSERT_TRUE(started.has_value()) << host.Transcript();
            hostId = started->hostId;
            port = started->port;
            BareClient client(port);
            ASSERT_TRUE(client.Ok());
            ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
            ASSERT_TRUE(host.WaitForLine("hello revision=2 features=3", kWait).has_value()) << host.Transcript();
            ASSERT_TRUE(host.WriteLine(R"({"n":1})"));
            // A 0xFF byte, a carriage return and a line feed inside the message: the state file
            // must bring them back unchanged and not take the line break for the end of an entry.
            ASSERT_TRUE(host.WriteLine(R"(@raw "{\"n\":\"\u00ff\r\n\"}")"));
            EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(hostId, 1));
            EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(1, R"({"n":1})"));
            EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(2, "{\"n\":\"\xff\r\n\"}"));
            ASSERT_TRUE(client.Send(movrawire::EncodeAck(1)));
            // Ending the host before it has taken the acknowledgement would leave both messages in
            // the file.
            ASSERT_TRUE(host.WaitForLine("ack 1", kWait).has_value()) << host.Transcript();
            ASSERT_TRUE(c.signal == 0 ? host.WriteLine("@quit") : host.Signal(c.signal));
            const auto status = host.Wait(kWait);
            ASSERT_TRUE(status.has_value());
            EXPECT_TRUE(status->Success()) << host.Transcript();
        }
        ChildProcess restarted;
        const auto started = StartHost(restarted, {"--state", state});
        ASSERT_TRUE(started.has_value()) << restarted.Transcript();
        EXPECT_EQ(started->hostId, hostId) << "the same host";
        BareClient client(started->port);
        ASSERT_TRUE(client.Ok());
        ASSERT_TRUE(client.Send(movrawire::EncodeClientHello(movrawire::kAllFeatures)));
        EXPECT_TRUE(restarted.WaitForLine("resent 1 messages", kWait).has_value()) << restarted.Transcript();
        // Two numbers were given before the restart, so 3 comes next, though message 1 is no
        // longer kept.
        EXPECT_EQ(client.ReadFrameBytes(), HelloFromHost(hostId, 3));
        EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(2, "{\"n\":\"\xff\r\n\"}"));
        ASSERT_TRUE(restarted.WriteLine(R"({"n":3})"));
        EXPECT_EQ(client.ReadFrameBytes(), movrawire::EncodeSequenced(3, R"({"n":3})")) << "numbering goes on";
    }
}

} // namespace
