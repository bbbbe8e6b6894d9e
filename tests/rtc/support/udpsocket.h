// A loopback UDP socket for interop tests: sends to and receives from 127.0.0.1 only.
#pragma once

#include "rtc/common.h"

#include <chrono>

namespace rtc::test {

class UdpSocket {
public:
    // Binds to 127.0.0.1 on the port (0: any free port), with a large receive buffer so that a
    // burst from a tool is not lost before the test reads it.
    explicit UdpSocket(uint16_t port = 0);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    uint16_t port() const { return mPort; }
    void sendTo(uint16_t port, const binary& data);
    // Waits up to timeout for one datagram.
    std::optional<binary> receive(std::chrono::milliseconds timeout);

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

} // namespace rtc::test
