// A simulated alarm host: one client at a time, driven by its scenario and by commands
// on standard input, reporting every event as one line on standard output.
#pragma once

#include "movraclient/wire.h"
#include "tools/hostsim/scenario.h"
#include "tools/hostsim/state.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <poll.h>

namespace hostsim {

class Simulator {
public:
    // `protocol` 1 plays a host of the first revision: no hello, no numbers, nothing
    // kept. `state` is what a numbering host starts with; @forget writes what is left
    // of it to `statePath` at once (none when empty).
    Simulator(Scenario scenario, int protocol, HostState state, std::string statePath = {});
    ~Simulator();
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // Binds and listens; prints the "listening" line. False with a reason on failure.
    bool Listen(const std::string &host, int port, std::string &error);

    // Serves until @quit or until `stopFd` (a signal pipe) becomes readable.
    void Run(int stopFd);

    // What a restart with --state takes up again.
    const HostState &State() const { return m_state; }

private:
    using Clock = std::chrono::steady_clock;

    // What the current client speaks. A numbering host waits for the client's first
    // frame before it sends anything: a hello makes the link numbered; any other frame,
    // or kHelloWaitMs of silence, makes it a link of the first revision.
    enum class Link { kNone, kDeciding, kPlain, kSequenced };

    void Accept();
    void DropClient();
    void ReadClient();
    void FlushClient();
    void HandleRequest(const movrawire::Frame &frame, std::uint64_t &ackedNow);
    void AnswerHello(const movrawire::Frame &frame);
    void DecidePlain();
    std::string PlainFramesOfKept();
    void Acknowledged(std::uint64_t seq);
    long long KeptCount() const;
    void Forget();
    void SetNextNumber(const std::string &argument);
    void KeepTime();
    void FinishClosing(const std::vector<pollfd> &fds, std::size_t closingAt);
    int MsUntilNextDeadline() const;

    void ReadStdin();
    void HandleLine(std::string line);
    void HandleCommand(const std::string &command, const std::string &argument);
    void QueueUtf8(const std::string &utf8);
    void Queue(const std::string &gbk);
    // Frames one message for the client (numbered and kept on a numbering host),
    // without sending yet.
    void Enqueue(const std::string &gbk);
    std::string FrameFor(const std::string &gbk);
    bool QueueNextBig();

    void QueueDueMessages();
    int MsUntilNextMessage() const;

    Scenario m_scenario;
    const int m_protocol;
    HostState m_state;
    const std::string m_statePath;
    // The highest number a message got since the host started or forgot its state: an
    // ack above it names a message the host never sent.
    std::uint64_t m_highestGiven = 0;
    Link m_link = Link::kNone;
    bool m_firstFrameSeen = false; // on the current link
    bool m_heartbeat = false; // on a numbered link whose client asked for it
    Clock::time_point m_decideBy;    // while kDeciding
    Clock::time_point m_lastSend;    // of any byte to the client
    Clock::time_point m_lastArrival; // of any byte from the client
    // Dropped clients whose sockets are read until they close too (or the time is up).
    struct Closing {
        int fd;
        Clock::time_point deadline;
    };
    std::vector<Closing> m_closing;
    int m_listenFd = -1;
    int m_clientFd = -1;
    movrawire::FrameDecoder m_decoder;
    std::string m_out; // whole frames for the client
    std::size_t m_outOffset = 0;
    // What is left of an @big command: messages made one at a time as the client reads.
    long long m_bigLeft = 0;
    long long m_bigSeq = 0;
    std::size_t m_bigSize = 0;
    bool m_bigQueuedAll = false;
    std::string m_stdinBuffer;
    bool m_stdinOpen = true;
    bool m_quit = false;
    bool m_answerAreaInfo = true; // @areainfo off: requests are reported, not answered
    long long m_connections = 0;
    // Timed messages belong to the first connection only.
    bool m_timedActive = false;
    std::size_t m_nextTimed = 0;
    Clock::time_point m_firstConnectAt;
};

// One event line on standard output, flushed at once.
void Emit(const std::string &line);

} // namespace hostsim
