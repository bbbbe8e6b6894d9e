// The ICE library's UDP socket module: creates and binds the agents' sockets, moves datagrams, wakes a
// poll by sending to a socket's own address and lists the host addresses that become host candidates.
// Every function is re-entrant and may be called from any thread; the only shared state is the port
// counter, guarded by its own mutex.
#pragma once

#include "quor-libjuice/addr.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quor::juice {

using Socket = int;
constexpr Socket kInvalidSocket = -1;

struct UdpSocketConfig {
    std::string bindAddress; // empty: any address
    uint16_t portBegin = 0;  // both 0: the system picks the port
    uint16_t portEnd = 0;
};

// Bound, non-blocking, dual-stack where possible; kInvalidSocket on failure.
Socket udp_create_socket(const UdpSocketConfig& config);
// Datagram length (0 for an empty datagram) or -errno. ICMP-induced errors are skipped.
int udp_recvfrom(Socket sock, char* buffer, std::size_t size, AddrRecord* src);
// Bytes sent or -errno.
int udp_sendto(Socket sock, const char* data, std::size_t size, const AddrRecord* dst);
// Bytes sent or -1.
int udp_sendto_self(Socket sock, const char* data, std::size_t size);
// Always -1: the socket's Differentiated Services field is never changed.
int udp_set_diffserv(Socket sock, int ds);
// The local port, or 0.
uint16_t udp_get_port(Socket sock);
// The number of host addresses found (may exceed capacity; only capacity records are written), or -1.
int udp_get_addrs(Socket sock, AddrRecord* records, std::size_t capacity);

} // namespace quor::juice
