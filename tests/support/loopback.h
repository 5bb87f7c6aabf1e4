// Loopback sockets for tests: a free port, and a port that refuses connections.
#pragma once

namespace movratest {

// A TCP socket bound to a free port on 127.0.0.1 (not listening); -1 on failure.
int BindLoopback(int &port);

// A loopback port that refuses connections: bound, never listening, held while the
// object lives so no one else takes it.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

} // namespace movratest
