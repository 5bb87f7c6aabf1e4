// What a simulated alarm host knows and says: its connection number, its area tables
// and the messages it sends by itself after a client connects.
#pragma once

#include <string>
#include <vector>

namespace hostsim {

struct TimedMessage {
    long long afterMs = 0; // since the first client connected
    std::string text;      // GBK, ready to send
};

struct Scenario {
    int connect = 1;
    std::string areaInfoReply; // GBK device-information message
    std::vector<TimedMessage> messages;
};

// The scenario used without a file: connection number 1, empty tables, no timed messages.
Scenario EmptyScenario();

// Reads a UTF-8 JSON scenario file; false with a reason in `error` when it cannot be used.
bool LoadScenario(const std::string &path, Scenario &scenario, std::string &error);

// JSON text of one alarm message, UTF-8.
std::string AlarmMessage(int connect, int partcode, int guardcode, int eventflag);

// JSON text of the n-th flood message, UTF-8 (ASCII only).
std::string FloodMessage(int connect, long long seq);

} // namespace hostsim
