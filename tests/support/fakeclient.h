// A test double of the alarm host client library: the eight functions record
// their calls and answer what the test asks; the test delivers messages through
// the registered callback.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "MovraClientCustody.h"

namespace movratest {

struct ClientCall {
    std::string name; // "init", "connect", "set_export_type", ...
    std::string text; // the address for connect
    std::vector<int> args;

    bool operator==(const ClientCall &other) const
    {
        return name == other.name && text == other.text && args == other.args;
    }
};

class FakeClient {
public:
    static FakeClient &Instance();

    void Reset(); // forgets calls, callback and hooks; results back to success

    std::vector<ClientCall> Calls() const;
    std::vector<std::string> CallNames() const;

    // Results the functions give.
    int connectResult = 1;
    int areaInfoResult = 1;
    int operateResult = 1; // operate_place and operate_remove

    // Runs inside connect, after the call is recorded (to deliver during start-up).
    std::function<void()> onConnect;
    // Runs inside get_machine_areainfo, after the call is recorded.
    std::function<void(int)> onAreaInfo;

    // Calls the registered callback on the calling thread; false when none is registered.
    bool Deliver(const std::string &text, int value = 0);
    // The same as message `seq` of host `host` on a link that numbers its messages:
    // the optional origin call tells these inside the callback.
    bool DeliverFrom(const std::string &text, unsigned long long host, unsigned long long seq);

    // The optional custody calls: the acknowledgement mode asked for last (0 until
    // asked) and every acknowledgement made, as host and number.
    int AckMode() const;
    std::vector<std::pair<unsigned long long, unsigned long long>> Acks() const;
    void SetAckMode(int mode);
    void RecordAck(unsigned long long host, unsigned long long seq);
    // Inside a DeliverFrom on this thread: its host and number.
    static bool OriginOfDelivery(unsigned long long *host, unsigned long long *seq);

    // Used by the fake functions.
    void Record(ClientCall call);
    void SetCallback(tarq_zavik_client_callback callback);
    tarq_zavik_client_callback Callback() const;

private:
    mutable std::mutex m_mutex;
    std::vector<ClientCall> m_calls;
    tarq_zavik_client_callback m_callback = nullptr;
    int m_ackMode = 0;
    std::vector<std::pair<unsigned long long, unsigned long long>> m_acks;
};

} // namespace movratest
