#include "hostlink/hostlibrary.h"

#include <atomic>

#include "MovraClient.h"

namespace movra {
namespace hostlibrary {

namespace {

// The only global: whom the library's callback delivers to. Set before the library is
// initialised and cleared once it is released, read on the library's threads.
std::atomic<LibraryClient *> g_client{nullptr};

void DataCallback(const char *text, int value)
{
    Deliver(text, value);
}

} // namespace

void Deliver(const char *text, int value)
{
    if (LibraryClient *client = g_client.load(std::memory_order_acquire))
        client->OnClientData(text, value);
}

void Attach(LibraryClient *client)
{
    g_client.store(client, std::memory_order_release);
    tarq_zavik_client_init(DataCallback, 1);
}

bool Connect(const char *ip, int port, int timeout)
{
    return tarq_zavik_client_connect(ip, port, timeout) != 0;
}

bool SetExportType(int type)
{
    return tarq_zavik_client_set_export_type(type) != 0;
}

bool AskForAreaInfo(std::int32_t connect)
{
    return tarq_zavik_client_get_machine_areainfo(connect) != 0;
}

bool Arm(int connect, int type, int number)
{
    return tarq_zavik_client_operate_place(connect, type, number) == 1;
}

void Release()
{
    tarq_zavik_client_disconnect(); // with the last acknowledgement
    tarq_zavik_client_uninit();
    // The library delivers no more.
    g_client.store(nullptr, std::memory_order_release);
}

void Forget(const LibraryClient *client)
{
    LibraryClient *expected = const_cast<LibraryClient *>(client);
    g_client.compare_exchange_strong(expected, nullptr);
}

} // namespace hostlibrary
} // namespace movra
