#include "support/udpsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace rtc::test {

namespace {
sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}
} // namespace

UdpSocket::UdpSocket(uint16_t port) {
    mFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (mFd < 0)
        throw std::runtime_error("socket failed");
    // Asks for a 32 MiB receive buffer.
    int size = 32 * 1024 * 1024;
    // As root the forced variant passes the system limit; otherwise the plain one does its best.
    if (::setsockopt(mFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(mFd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    auto address = loopback(port);
    if (::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("bind failed");
    // Reads back the port the kernel chose when 0 was asked for, so port() reports the real one.
    socklen_t length = sizeof address;
    ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
    mPort = ntohs(address.sin_port);
}

UdpSocket::~UdpSocket() {
    ::close(mFd);
}

void UdpSocket::sendTo(uint16_t port, const binary& data) {
    auto address = loopback(port);
    if (::sendto(mFd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        throw std::runtime_error("sendto failed");
}

std::optional<binary> UdpSocket::receive(std::chrono::milliseconds timeout) {
    pollfd fd{mFd, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) <= 0)
        return std::nullopt;
    // 65536 bytes covers the largest UDP payload, so recv never truncates a datagram.
    binary buffer(65536);
    const auto size = ::recv(mFd, buffer.data(), buffer.size(), 0);
    if (size < 0)
        return std::nullopt;
    // Shrinks the buffer to the datagram's length. An empty datagram gives an empty buffer, which
    // is distinct from nullopt.
    buffer.resize(static_cast<size_t>(size));
    return buffer;
}

} // namespace rtc::test
