/*
 * Implements the shared address helpers by casting sockaddr to the IPv4 or IPv6 struct its family
 * names. IPv4-mapped IPv6 addresses are treated as IPv4, either through ipv4Of for the address
 * tests or by rewriting the whole record with addrUnmapV4Mapped and addrMapV4Mapped. Text
 * conversion and parsing use getnameinfo and getaddrinfo in numeric-only mode, so no name lookup
 * ever happens.
 */
#include "quor-libjuice/addr.h"

#include <arpa/inet.h>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

namespace quor::juice {
namespace {

// For AF_INET, returns a pointer into `sa` itself. For a mapped address, returns `mappedOut`,
// which must outlive the result. Any other family gives nullptr.
const in_addr* ipv4Of(const sockaddr* sa, in_addr& mappedOut) {
    if (sa->sa_family == AF_INET)
        return &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    if (addrIsV4Mapped(sa)) {
        // Bytes 12 to 15 of ::ffff:a.b.c.d hold a.b.c.d in network order.
        std::memcpy(&mappedOut, reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr + 12, 4);
        return &mappedOut;
    }
    return nullptr;
}

} // namespace

uint16_t addrGetPort(const sockaddr* sa) {
    switch (sa->sa_family) {
    case AF_INET:
        return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    case AF_INET6:
        return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    default:
        // Families other than IPv4 and IPv6 have no port here.
        return 0;
    }
}

void addrSetPort(sockaddr* sa, uint16_t port) {
    // The port is stored in network order; records of other families are left untouched.
    if (sa->sa_family == AF_INET)
        reinterpret_cast<sockaddr_in*>(sa)->sin_port = htons(port);
    else if (sa->sa_family == AF_INET6)
        reinterpret_cast<sockaddr_in6*>(sa)->sin6_port = htons(port);
}

bool addrIsAny(const sockaddr* sa) {
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr == htonl(INADDR_ANY);
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

bool addrIsV4Mapped(const sockaddr* sa) {
    return sa->sa_family == AF_INET6 &&
           IN6_IS_ADDR_V4MAPPED(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
}

bool addrIsLoopback(const sockaddr* sa) {
    in_addr mapped{};
    if (const in_addr* v4 = ipv4Of(sa, mapped))
        return (ntohl(v4->s_addr) >> 24) == 127;
    // Mapped addresses already returned above, so only true IPv6 reaches this test.
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

bool addrIsLinkLocal(const sockaddr* sa) {
    in_addr mapped{};
    if (const in_addr* v4 = ipv4Of(sa, mapped))
        return (ntohl(v4->s_addr) >> 16) == 0xA9FE;
    if (sa->sa_family == AF_INET6)
        return IN6_IS_ADDR_LINKLOCAL(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
    return false;
}

void addrUnmapV4Mapped(AddrRecord& record) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&record.addr);
    if (!addrIsV4Mapped(sa))
        return;
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&record.addr);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    // Both structs keep the port in network order, so it is copied unchanged.
    sin.sin_port = sin6->sin6_port;
    std::memcpy(&sin.sin_addr, sin6->sin6_addr.s6_addr + 12, 4);
    // Clearing first removes the leftover IPv6 bytes beyond the new sockaddr_in.
    std::memset(&record.addr, 0, sizeof(record.addr));
    std::memcpy(&record.addr, &sin, sizeof(sin));
    // The length shrinks to that of sockaddr_in, so later calls read the record as IPv4.
    record.len = sizeof(sin);
}

void addrMapV4Mapped(AddrRecord& record) {
    if (record.addr.ss_family != AF_INET)
        return;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&record.addr);
    sockaddr_in6 sin6{};
    sin6.sin6_family = AF_INET6;
    sin6.sin6_port = sin->sin_port;
    // Bytes 0 to 9 are already zero from value-initialisation; bytes 10 and 11 complete the
    // ::ffff: prefix.
    sin6.sin6_addr.s6_addr[10] = 0xFF;
    sin6.sin6_addr.s6_addr[11] = 0xFF;
    std::memcpy(sin6.sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
    std::memset(&record.addr, 0, sizeof(record.addr));
    std::memcpy(&record.addr, &sin6, sizeof(sin6));
    record.len = sizeof(sin6);
}

bool addrIsEqual(const AddrRecord& a, const AddrRecord& b, bool comparePort) {
    AddrRecord ua = a;
    AddrRecord ub = b;
    addrUnmapV4Mapped(ua);
    addrUnmapV4Mapped(ub);
    const auto* sa = reinterpret_cast<const sockaddr*>(&ua.addr);
    const auto* sb = reinterpret_cast<const sockaddr*>(&ub.addr);
    if (sa->sa_family != sb->sa_family)
        return false;
    if (comparePort && addrGetPort(sa) != addrGetPort(sb))
        return false;
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in*>(sb)->sin_addr.s_addr;
    if (sa->sa_family == AF_INET6)
        return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6*>(sb)->sin6_addr, sizeof(in6_addr)) == 0;
    // Records of any other family are never equal, even byte for byte.
    return false;
}

std::string addrHostToString(const AddrRecord& record) {
    char host[NI_MAXHOST];
    // NI_NUMERICHOST keeps this free of DNS lookups; a failure yields an empty string.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&record.addr), record.len, host, sizeof(host), nullptr,
                    0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

std::string addrToString(const AddrRecord& record) {
    const std::string host = addrHostToString(record);
    if (host.empty())
        return {};
    const uint16_t port = addrGetPort(reinterpret_cast<const sockaddr*>(&record.addr));
    // Brackets keep the port's colon apart from the IPv6 colons, as in "[::1]:5".
    if (record.addr.ss_family == AF_INET6)
        return "[" + host + "]:" + std::to_string(port);
    return host + ":" + std::to_string(port);
}

bool addrFromNumeric(const std::string& host, uint16_t port, AddrRecord& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // AI_NUMERICHOST makes a host name fail instead of being resolved.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* result = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0 || !result)
        return false;
    // Only the first result is used, and the record's type stays at its Datagram default.
    out = addrFromSockaddr(result->ai_addr, result->ai_addrlen);
    freeaddrinfo(result);
    return true;
}

AddrRecord addrFromSockaddr(const sockaddr* sa, socklen_t len) {
    AddrRecord record;
    // Clamping the length keeps the copy inside sockaddr_storage.
    if (len > sizeof(record.addr))
        len = sizeof(record.addr);
    std::memcpy(&record.addr, sa, len);
    record.len = len;
    return record;
}

} // namespace quor::juice
