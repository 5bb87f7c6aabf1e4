/*
 * Implements the tarq_zavik_client C functions on one process-wide FakeClient, so a test can
 * choose their results and look at the calls made. Init stores the callback, Deliver runs it on
 * the calling thread, and uninit clears it. DeliverFrom also sets an origin for the length of the
 * callback, which tarq_zavik_client_get_message_origin reads. m_mutex guards the call list,
 * callback, ack mode and acks; the C functions read the result fields and hooks without it.
 */
#include "support/fakeclient.h"

namespace movratest {

namespace {

// The origin of the delivery in progress on this thread.
struct Origin {
    bool known = false;
    unsigned long long host = 0;
    unsigned long long seq = 0;
};
// One per thread, so the origin is visible only to code running on the delivering thread, and only
// until the callback returns.
thread_local Origin t_origin;

} // namespace

FakeClient &FakeClient::Instance()
{
    static FakeClient instance;
    return instance;
}

// The instance outlives a single test, so state carries over until this is called. It drops the
// callback too: Deliver returns false until init runs again.
void FakeClient::Reset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
    m_callback = nullptr;
    m_ackMode = 0;
    m_acks.clear();
    connectResult = 1;
    areaInfoResult = 1;
    operateResult = 1;
    onConnect = nullptr;
    onAreaInfo = nullptr;
}

std::vector<ClientCall> FakeClient::Calls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

std::vector<std::string> FakeClient::CallNames() const
{
    std::vector<std::string> names;
    for (const ClientCall &call : Calls())
        names.push_back(call.name);
    return names;
}

bool FakeClient::Deliver(const std::string &text, int value)
{
    // The callback is copied under the lock but run without it. It may call client functions that
    // lock m_mutex, which would deadlock if the lock were still held here.
    const tarq_zavik_client_callback callback = Callback();
    if (!callback)
        return false;
    callback(text.c_str(), value);
    return true;
}

// The callback's int value is `seq` narrowed to int; the full number is available through the
// origin.
bool FakeClient::DeliverFrom(const std::string &text, unsigned long long host, unsigned long long seq)
{
    t_origin = Origin{true, host, seq};
    const bool delivered = Deliver(text, static_cast<int>(seq));
    t_origin = Origin{};
    return delivered;
}

int FakeClient::AckMode() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ackMode;
}

std::vector<std::pair<unsigned long long, unsigned long long>> FakeClient::Acks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acks;
}

void FakeClient::SetAckMode(int mode)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ackMode = mode;
}

// Acks are kept in the order they arrive, repeats included.
void FakeClient::RecordAck(unsigned long long host, unsigned long long seq)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_acks.emplace_back(host, seq);
}

// Outside a DeliverFrom on this thread it returns false and leaves both outputs untouched.
bool FakeClient::OriginOfDelivery(unsigned long long *host, unsigned long long *seq)
{
    if (!t_origin.known)
        return false;
    *host = t_origin.host;
    *seq = t_origin.seq;
    return true;
}

void FakeClient::Record(ClientCall call)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back(std::move(call));
}

void FakeClient::SetCallback(tarq_zavik_client_callback callback)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_callback = callback;
}

tarq_zavik_client_callback FakeClient::Callback() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_callback;
}

} // namespace movratest

using movratest::FakeClient;

extern "C" {

int tarq_zavik_client_init(tarq_zavik_client_callback callback, int value)
{
    FakeClient::Instance().Record({"init", "", {value}});
    FakeClient::Instance().SetCallback(callback);
    return 1;
}

int tarq_zavik_client_connect(const char *ip, int port, int timeout)
{
    FakeClient &fake = FakeClient::Instance();
    // Recorded before the hook runs, so the hook already finds this call in Calls(). The result is
    // read after it, so the hook can still change connectResult.
    fake.Record({"connect", ip ? ip : "", {port, timeout}});
    if (fake.onConnect)
        fake.onConnect();
    return fake.connectResult;
}

int tarq_zavik_client_set_export_type(int type)
{
    FakeClient::Instance().Record({"set_export_type", "", {type}});
    return 1;
}

int tarq_zavik_client_get_machine_areainfo(int connect)
{
    FakeClient &fake = FakeClient::Instance();
    fake.Record({"get_machine_areainfo", "", {connect}});
    if (fake.onAreaInfo)
        fake.onAreaInfo(connect);
    return fake.areaInfoResult;
}

int tarq_zavik_client_operate_place(int connect, int type, int number)
{
    FakeClient::Instance().Record({"operate_place", "", {connect, type, number}});
    return FakeClient::Instance().operateResult;
}

int tarq_zavik_client_operate_remove(int connect, int type, int number)
{
    FakeClient::Instance().Record({"operate_remove", "", {connect, type, number}});
    return FakeClient::Instance().operateResult;
}

int tarq_zavik_client_disconnect(void)
{
    FakeClient::Instance().Record({"disconnect", "", {}});
    return 1;
}

int tarq_zavik_client_uninit(void)
{
    FakeClient::Instance().Record({"uninit", "", {}});
    // From here on Deliver returns false instead of calling into a client that has shut down.
    FakeClient::Instance().SetCallback(nullptr);
    return 1;
}

int tarq_zavik_client_get_message_origin(unsigned long long *host, unsigned long long *seq)
{
    return FakeClient::OriginOfDelivery(host, seq) ? 1 : 0;
}

// The mode and the acks do not enter the call list; tests read them through AckMode() and Acks().
int tarq_zavik_client_set_ack_mode(int deferred)
{
    FakeClient::Instance().SetAckMode(deferred);
    return 1;
}

int tarq_zavik_client_acknowledge(unsigned long long host, unsigned long long seq)
{
    FakeClient::Instance().RecordAck(host, seq);
    return 1;
}

} // extern "C"
