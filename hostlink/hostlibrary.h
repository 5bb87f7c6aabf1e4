// The alarm host client library's boundary (libMovraClient.so, its C API in
// movraclient/include/MovraClient.h): the data callback and the only global it needs,
// and every call the chain and the window make into the library. The receipts
// (hostlink/receipts.*) make the acknowledging calls; nothing else calls the library.
//
// Threads: Attach, Connect and Release on the owner's thread; Deliver on whatever
// thread the library calls back on; the requests from any thread.
#pragma once

#include <cstdint>

namespace movra {

// Whom the library's messages go to: the chain.
class LibraryClient {
public:
    virtual ~LibraryClient() = default;
    // One message, called on the library's thread, in the order the library delivers.
    virtual void OnClientData(const char *text, int value) = 0;
};

namespace hostlibrary {

// Registers the data callback and initialises the library: messages go to `client`
// from now on until Release.
void Attach(LibraryClient *client);
// Connects within `timeout` milliseconds; true once connected (else the library keeps
// trying in the background).
bool Connect(const char *ip, int port, int timeout);
// The delivered text form: 1 JSON, 2 XML; true when the library knows the type.
bool SetExportType(int type);
// Asks the host for one connection's area table; true when the request went out.
bool AskForAreaInfo(std::int32_t connect);
// Asks the host to arm an area or zone; true when the request went out.
bool Arm(int connect, int type, int number);
// Disconnects (the library sends its last acknowledgement) and releases the library:
// once it returns no message comes, and the client is forgotten.
void Release();
// Forgets `client` if it is the one messages go to (a client going away without Release).
void Forget(const LibraryClient *client);
// What the library's callback does: hands one message to the client, if any. Also for
// a bench or test that delivers as the library would.
void Deliver(const char *text, int value);

} // namespace hostlibrary

} // namespace movra
