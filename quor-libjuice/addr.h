// Socket address records as the ICE library passes them between its modules, and the small address
// operations that the socket, poll and agent code share.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>

namespace quor::juice {

enum class SocketType { Datagram, Stream };

struct AddrRecord {
    sockaddr_storage addr{}; // large enough for any family (128 bytes)
    socklen_t len = 0;
    SocketType type = SocketType::Datagram;
};

uint16_t addrGetPort(const sockaddr* sa);
void addrSetPort(sockaddr* sa, uint16_t port);

// The unspecified address of its family (0.0.0.0 or ::).
bool addrIsAny(const sockaddr* sa);
// 127.0.0.0/8, ::1 and the IPv4-mapped form of 127.0.0.0/8.
bool addrIsLoopback(const sockaddr* sa);
// 169.254.0.0/16, fe80::/10 and the IPv4-mapped form of 169.254.0.0/16.
bool addrIsLinkLocal(const sockaddr* sa);
bool addrIsV4Mapped(const sockaddr* sa);

// ::ffff:a.b.c.d becomes a.b.c.d (length 16); other records are left as they are.
void addrUnmapV4Mapped(AddrRecord& record);
// a.b.c.d becomes ::ffff:a.b.c.d (length 28); other records are left as they are.
void addrMapV4Mapped(AddrRecord& record);

// Same family, address and (when comparePort) port. IPv4-mapped and plain IPv4 compare equal.
bool addrIsEqual(const AddrRecord& a, const AddrRecord& b, bool comparePort = true);

// "1.2.3.4:5" or "[::1]:5"; "" for an unknown family.
std::string addrToString(const AddrRecord& record);
// The numeric host only ("1.2.3.4", "::1").
std::string addrHostToString(const AddrRecord& record);

// Parses a numeric host and a port into a datagram record; false when the host is not numeric.
bool addrFromNumeric(const std::string& host, uint16_t port, AddrRecord& out);

AddrRecord addrFromSockaddr(const sockaddr* sa, socklen_t len);

} // namespace quor::juice
