// movra-hostsim: a stand-in alarm host for the client library, its tests and the demo.
#include "tools/hostsim/scenario.h"
#include "tools/hostsim/simulator.h"
#include "tools/hostsim/state.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The usage text below spells out this number twice, so a change here has to be made there too.
constexpr int kDefaultPort = 9300;

constexpr char kUsage[] = R"(usage: movra-hostsim [--host ADDRESS] [--port N] [--scenario FILE] [--state FILE]
                     [--protocol 1|2]
       movra-hostsim --help

A simulated intrusion-alarm host speaking the MovraClient link protocol.

  -h, --help       show this help and exit
  --host ADDRESS   address to listen on (default 127.0.0.1)
  --port N         port to listen on; 0 picks a free one (default 9300)
  --state FILE     keep the host id, the next message number and the messages
                   no client acknowledged across a restart: read at start
                   (a missing file starts afresh), written at exit (@quit,
                   SIGINT, SIGTERM); without it a random host id per run
  --protocol 1|2   2 (the default): a client that says hello gets numbered
                   messages, which the host keeps until acknowledged and
                   sends again after a reconnect, and pings; 1: a host of the
                   first revision (skips the hello, numbers and keeps nothing)
  --scenario FILE  UTF-8 JSON scenario: "connect", the area tables "键盘分区" and
                   "基本分区", and "messages": [{"after_ms": N, "message": {...}}]
                   sent after the first client connects; without it: connection
                   number 1, empty tables, no timed messages. "trail_5c": "doubled"
                   sends the second byte 0x5C of a GBK character escaped like a
                   backslash (9C 5C 5C for 淺) instead of as it is ("raw")

Standard input, one command per line (all texts go out as GBK):
  {...}              a JSON text: sent as one message, exactly as typed
  @raw "..."         a JSON string literal of characters up to \u00ff: sent as
                     those bytes, one per character (e.g. "a\r\nb", "\u00c4\u005c");
                     \u0000 sends a NUL byte, which breaks the link: a message
                     holding one goes out once and is never kept
  @alarm P G [E]     an alarm with partcode P, guardcode G, eventflag E (default 0)
  @flood N           N numbered status messages as fast as possible
  @big N SIZE        N numbered status messages of SIZE bytes each (80 to 16 MiB),
                     made one at a time as the client reads; "big sent N" after
  @wire "..."        like @raw, but the bytes go out without a frame around them
  @areainfo off|on   stop (or resume) answering area-info requests: a host
                     that never replies
  @drop              close the client link
  @unacked           say how many messages wait for an acknowledgement
  @forget            lose the kept state as a restart without --state would:
                     same host id, kept messages dropped, numbers from 1 again
                     (written to the --state file at once); the link stays up
  @seq N             the next new message gets number N (1 to 2^64-1)
  @quit              exit
  # ...              ignored
Messages given while no client is connected go to the next one. End of input
does not stop the host; @quit, SIGINT and SIGTERM do (exit status 0). Exit
status 1: the port cannot be taken or the state cannot be written at exit;
2: a wrong command line, scenario or state file.

Standard output, one line per event:
  listening HOST:PORT                      always the first line
  host id HEX                              the second (not with --protocol 1)
  client connected | client disconnected
  hello revision=R features=F              the client numbers and acknowledges (F 1),
                                           and pings (F 2); F 3 is both
  resent N messages                        unacknowledged ones, after a hello
  first frame NAME                         the first frame of a link from the client:
                                           hello, areainfo, place, remove, ack, ping
                                           or type=N
  ack N                                    everything up to N acknowledged (one line
                                           per read from the client)
  ignored ack N: never sent (newest M)     an ack above the highest number the host
                                           gave a message: nothing is dropped
  unacked N                                after @unacked
  forgot N messages; next number 1         after @forget
  next number N                            after @seq N
  big sent N                               the last of @big's messages went out
  client silent for 15 s                   no ping or anything else: dropped
  areainfo connect=N                       answered with the device information
  areainfo connect=N unanswered            while @areainfo off
  place connect=N type=T number=M          arming request
  remove connect=N type=T number=M         disarming request
  ignored frame type=N | error ...
)";

// Carries a signal from the handler into the poll loop: OnSignal writes to [1] and Simulator::Run
// polls [0]. Both ends stay -1 until InstallSignals opens the pipe.
int g_signalPipe[2] = {-1, -1};

// Does nothing but write(), because a handler may interrupt any code and only async-signal-safe
// calls are allowed in it. The byte stays in the pipe, so a signal that arrives between two polls
// is still seen by the next one.
void OnSignal(int)
{
    // The value does not matter: Run returns as soon as the read end reports an event and never
    // reads the byte.
    const char byte = 's';
    (void)!write(g_signalPipe[1], &byte, 1);
}

// False means that the pipe could not be made. The pipe comes before the handlers, so OnSignal
// cannot run while the descriptors are still -1.
bool InstallSignals()
{
    // Non-blocking, so a burst of signals that fills the pipe cannot leave the handler stuck in
    // write(); one waiting byte is enough to stop the host.
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    // The default action of SIGTERM and SIGINT would end the process on the spot. With the
    // handler, Run returns normally and main still gets to write the state file.
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // A client that vanishes must not kill the host; send() reports it instead.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// Takes a whole decimal number from 0 to 65535 and leaves `port` alone on failure. "80x" fails
// because parsing stops at the x, and an empty text because nothing was parsed.
bool ParsePort(const char *text, int &port)
{
    char *end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // Needs no errno check for overflow: strtol then returns the largest or smallest long, and
    // both lie outside the range tested here.
    if (end == text || *end != '\0' || value < 0 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

// Returns the exit status for a wrong command line, so main can report and leave in one statement.
int Usage(const char *problem)
{
    std::fprintf(stderr, "movra-hostsim: %s\n\n%s", problem, kUsage);
    return 2;
}

} // namespace

// Arguments, scenario and state are all checked before the port is opened, so a run that ends with
// status 2 never prints the "listening" line. The state file is written only after Run has
// returned; when Listen fails it stays as it was.
int main(int argc, char **argv)
{
    std::string host = "127.0.0.1";
    int port = kDefaultPort;
    std::string scenarioPath;
    std::string statePath;
    int protocol = 2;

    // Options are handled from left to right: a repeated one overrides the earlier value, and
    // --help ends the run at once, whatever follows it.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Names are checked before values, so an unknown option at the end of the line is reported
        // as unknown rather than as lacking a value. The last branch of the chain below relies on
        // this list: what gets that far can only be --port, so a new option needs a place in both.
        if (arg != "--host" && arg != "--port" && arg != "--scenario" && arg != "--state" && arg != "--protocol")
            return Usage(("unknown argument " + arg).c_str());
        if (i + 1 >= argc)
            return Usage((arg + " needs a value").c_str());
        // The next argument is consumed whatever it looks like: "--host --port" sets the host to
        // "--port".
        const std::string value = argv[++i];
        if (arg == "--host")
            host = value;
        else if (arg == "--scenario")
            scenarioPath = value;
        else if (arg == "--state")
            statePath = value;
        else if (arg == "--protocol" && (value == "1" || value == "2"))
            protocol = value == "1" ? 1 : 2;
        else if (arg == "--protocol")
            return Usage("--protocol needs 1 or 2");
        else if (!ParsePort(value.c_str(), port))
            return Usage("--port needs a number from 0 to 65535");
    }
    // Tested after the loop because the two options may come in either order.
    if (protocol == 1 && !statePath.empty())
        return Usage("--state needs --protocol 2: a host of the first revision keeps nothing");

    // LoadScenario replaces this only when the whole file is usable, so without --scenario the
    // empty one stays in force.
    hostsim::Scenario scenario = hostsim::EmptyScenario();
    std::string error;
    if (!scenarioPath.empty() && !hostsim::LoadScenario(scenarioPath, scenario, error)) {
        std::fprintf(stderr, "movra-hostsim: %s\n", error.c_str());
        return 2;
    }

    hostsim::HostState state = hostsim::NewHostState();
    if (!statePath.empty() && hostsim::ReadState(statePath, state, error) == hostsim::StateRead::kBroken) {
        std::fprintf(stderr, "movra-hostsim: %s\n", error.c_str());
        return 2;
    }

    // Done before Listen, so whoever waits for the "listening" line can send SIGTERM right after
    // it and still get an orderly exit.
    if (!InstallSignals()) {
        std::perror("movra-hostsim: pipe");
        return 1;
    }
    // The scenario and the state are moved into the simulator; from here on the current state has
    // to be taken from simulator.State(). The path is passed as a copy, since it is needed again
    // after the run.
    hostsim::Simulator simulator(std::move(scenario), protocol, std::move(state), statePath);
    if (!simulator.Listen(host, port, error)) {
        std::fprintf(stderr, "movra-hostsim: cannot listen on %s\n", error.c_str());
        return 1;
    }
    // Blocks until @quit, a stop signal or a failing poll.
    simulator.Run(g_signalPipe[0]);
    if (!statePath.empty() && !hostsim::WriteState(statePath, simulator.State(), error)) {
        std::fprintf(stderr, "movra-hostsim: cannot keep the state: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
