/*
 * Creates and binds the agent's UDP socket, moves datagrams through it and lists the host
 * addresses it can be reached at. udp_create_socket resolves the bind address and opens one
 * socket, trying IPv6, made dual-stack, before IPv4, and binds a kernel-chosen port, one fixed
 * port or a random port from a range. Senders and receivers see IPv4 peers in plain form; the
 * v4-mapped form is used only on the wire of an IPv6 socket. udp_get_addrs reports the bound
 * address when it is specific, otherwise loopback plus usable adapter addresses, one per IPv4
 * address or IPv6 /64 prefix.
 */
#include "quor-libjuice/udp.h"

#include "quor-libjuice/ifaddr_flags.h"
#include "quor-libjuice/log.h"
#include "quor-libjuice/random.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <mutex>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>
#include <vector>

namespace quor::juice {
namespace {

// Large buffers absorb bursts of media between two poll passes.
constexpr int kSocketBufferSize = 1024 * 1024;
// Used when only one end of a range is zero: portBegin 0 with portEnd 5000 becomes 1024..5000.
constexpr uint16_t kDefaultRangeBegin = 1024;
constexpr uint16_t kDefaultRangeEnd = 65535;

// The port counter spreads successive sockets over a range from a random start, so two agents of one
// host rarely collide and a port in use costs one retry.
uint32_t nextPortCounter() {
    // Function-local statics, seeded from random32 on first call; the mutex makes seeding and each
    // increment atomic across threads, and the unsigned counter wraps at 2^32.
    static std::mutex mutex;
    static bool seeded = false;
    static uint32_t counter = 0;
    const std::lock_guard lock(mutex);
    if (!seeded) {
        counter = random32();
        seeded = true;
    }
    return counter++;
}

const char* bindName(const UdpSocketConfig& config) {
    return config.bindAddress.empty() ? "any" : config.bindAddress.c_str();
}

// Resets out and sets len to the full storage size, because getsockname reads the buffer size on
// input.
bool ownAddress(Socket sock, AddrRecord& out) {
    out = AddrRecord{};
    out.len = sizeof(out.addr);
    return getsockname(sock, reinterpret_cast<sockaddr*>(&out.addr), &out.len) == 0;
}

// Works on a copy of the resolved address so the port can be replaced without changing the
// addrinfo list.
bool bindPort(Socket sock, const addrinfo* ai, uint16_t port) {
    sockaddr_storage addr{};
    std::memcpy(&addr, ai->ai_addr, ai->ai_addrlen);
    addrSetPort(reinterpret_cast<sockaddr*>(&addr), port);
    return bind(sock, reinterpret_cast<sockaddr*>(&addr), ai->ai_addrlen) == 0;
}

// Picks first + counter % span: for 1024..1033 the span is 10, and a counter of 12345 gives 1029.
// Only EADDRINUSE and EACCES lead to another try, with the next counter value.
bool bindRange(Socket sock, const addrinfo* ai, const UdpSocketConfig& config, int& error) {
    const int first = config.portBegin == 0 ? kDefaultRangeBegin : config.portBegin;
    const int last = config.portEnd == 0 ? kDefaultRangeEnd : config.portEnd;
    if (last < first) {
        // An inverted range holds no port; refusing it avoids a modulo by zero or a negative span.
        error = EINVAL;
        return false;
    }
    // The budget counts down from the configured portEnd - portBegin: 5000..5009 gives 9 retries,
    // 10 bind attempts in all.
    int retries = static_cast<int>(config.portEnd) - static_cast<int>(config.portBegin);
    for (;;) {
        const uint32_t span = static_cast<uint32_t>(last - first + 1);
        // first == last can arise after a zero end is replaced, as 0..1024 becomes 1024..1024, and
        // then the counter is skipped.
        const int port = first == last ? first : first + static_cast<int>(nextPortCounter() % span);
        if (bindPort(sock, ai, static_cast<uint16_t>(port)))
            return true;
        error = errno;
        if ((error != EADDRINUSE && error != EACCES) || retries-- <= 0)
            return false;
    }
}

// Socket options are applied before binding and their results are not checked; failing to set
// non-blocking mode or to bind closes the socket and yields kInvalidSocket.
Socket openAndBind(const addrinfo* ai, const UdpSocketConfig& config) {
    const Socket sock = socket(ai->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (sock < 0) {
        JLOG_WARN("UDP socket creation failed, errno=%d", errno);
        return kInvalidSocket;
    }

    const int off = 0;
    const int on = 1;
    const int pmtu = IP_PMTUDISC_DO;
    // V6ONLY off makes the IPv6 socket dual-stack, so it also carries IPv4 traffic in v4-mapped
    // form, which udp_sendto and udp_recvfrom convert.
    if (ai->ai_family == AF_INET6)
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    // ICE and DTLS size their own datagrams; fragments would only hide an MTU problem.
    setsockopt(sock, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof(pmtu));
    if (ai->ai_family == AF_INET6)
        setsockopt(sock, IPPROTO_IPV6, IPV6_DONTFRAG, &on, sizeof(on));
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));
    setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &kSocketBufferSize, sizeof(kSocketBufferSize));

    const int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0 || fcntl(sock, F_SETFL, flags | O_NONBLOCK) < 0) {
        JLOG_ERROR("Setting non-blocking mode on UDP socket failed, errno=%d", errno);
        close(sock);
        return kInvalidSocket;
    }

    uint16_t boundPort = 0;
    // Three binding cases: both ends zero lets the kernel choose; equal ends bind that single
    // port; anything else is a range.
    if (config.portBegin == 0 && config.portEnd == 0) {
        if (bind(sock, ai->ai_addr, ai->ai_addrlen) != 0) {
            JLOG_WARN("UDP socket binding failed, errno=%d", errno);
            close(sock);
            return kInvalidSocket;
        }
        boundPort = udp_get_port(sock);
    } else if (config.portBegin == config.portEnd) {
        if (!bindPort(sock, ai, config.portBegin)) {
            JLOG_WARN("UDP socket binding failed on port %hu, errno=%d", config.portBegin, errno);
            close(sock);
            return kInvalidSocket;
        }
        boundPort = config.portBegin;
    } else {
        int error = 0;
        if (!bindRange(sock, ai, config, error)) {
            JLOG_WARN("UDP socket binding failed on port range %s:[%hu,%hu], errno=%d", bindName(config),
                      config.portBegin, config.portEnd, error);
            close(sock);
            return kInvalidSocket;
        }
        boundPort = udp_get_port(sock);
    }
    JLOG_DEBUG("UDP socket bound to %s:%hu", bindName(config), boundPort);
    return sock;
}

// One adapter entry as the host-address walk sees it.
struct AdapterAddress {
    const ifaddrs* entry;
    unsigned int interfaceIndex;
};

// Passes only an address the rtnetlink dump lists on the same interface and marks preferred; one
// absent from the dump is rejected.
bool isPreferredIpv6(const sockaddr_in6* sin6, unsigned int interfaceIndex,
                     const std::vector<Ipv6AddressFlags>& flags) {
    for (const Ipv6AddressFlags& item : flags) {
        if (item.interfaceIndex == interfaceIndex &&
            std::memcmp(&item.address, &sin6->sin6_addr, sizeof(in6_addr)) == 0)
            return ipv6FlagsArePreferred(item.flags);
    }
    return false;
}

// IPv4 addresses must be equal; IPv6 ones need only the same first 8 bytes, the /64 prefix, so
// 2001:db8::1 and 2001:db8::2 count as one.
bool sharesPrefix(const AddrRecord& a, const AddrRecord& b) {
    if (a.addr.ss_family != b.addr.ss_family)
        return false;
    if (a.addr.ss_family == AF_INET)
        return addrIsEqual(a, b, false);
    const auto* x = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    const auto* y = reinterpret_cast<const sockaddr_in6*>(&b.addr);
    return std::memcmp(x->sin6_addr.s6_addr, y->sin6_addr.s6_addr, 8) == 0;
}

// Adapters in the order the system lists them, each with its addresses in order.
std::vector<AdapterAddress> adapterWalk(const ifaddrs* list) {
    // The first pass records each distinct adapter name in first-seen order; the second gathers
    // all entries of each name, so an adapter's addresses stay together even when getifaddrs
    // interleaves adapters.
    std::vector<std::string> names;
    for (const ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_name && std::find(names.begin(), names.end(), it->ifa_name) == names.end())
            names.emplace_back(it->ifa_name);
    }
    std::vector<AdapterAddress> result;
    for (const std::string& name : names) {
        const unsigned int index = if_nametoindex(name.c_str());
        for (const ifaddrs* it = list; it; it = it->ifa_next) {
            if (it->ifa_name && name == it->ifa_name)
                result.push_back({it, index});
        }
    }
    return result;
}

// Writes records into the caller's array until capacity is reached while keeping every taken
// record; count() is the total taken, which can exceed capacity.
class Collector {
public:
    Collector(AddrRecord* records, std::size_t capacity, uint16_t port)
        : m_records(records)
        , m_capacity(capacity)
        , m_port(port) {}

    // Each record is stored unmapped, tagged as a datagram address and given the socket's port.
    void add(AddrRecord record) {
        addrUnmapV4Mapped(record);
        record.type = SocketType::Datagram;
        addrSetPort(reinterpret_cast<sockaddr*>(&record.addr), m_port);
        if (m_written < m_capacity)
            m_records[m_written++] = record;
        m_taken.push_back(record);
    }

    // Compared against every address taken, written or not, so the count does not depend on capacity.
    bool alreadyCovered(const AddrRecord& candidate) const {
        AddrRecord plain = candidate;
        addrUnmapV4Mapped(plain);
        for (const AddrRecord& taken : m_taken) {
            if (sharesPrefix(taken, plain))
                return true;
        }
        return false;
    }

    int count() const { return static_cast<int>(m_taken.size()); }

private:
    AddrRecord* m_records;
    std::size_t m_capacity;
    uint16_t m_port;
    std::size_t m_written = 0;
    std::vector<AddrRecord> m_taken;
};

// An IPv4-only socket skips IPv6 adapter addresses; on a dual-stack socket both families are
// taken, IPv6 only when preferred. The result is written to out even when the address is rejected
// as already covered.
bool takeAdapterAddress(const AdapterAddress& item, bool socketIsIpv6,
                        const std::vector<Ipv6AddressFlags>& flags, const Collector& collector,
                        AddrRecord& out) {
    const ifaddrs* entry = item.entry;
    if (!entry->ifa_addr)
        return false;
    if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_RUNNING) ||
        (entry->ifa_flags & IFF_LOOPBACK))
        return false;
    const sockaddr* sa = entry->ifa_addr;
    socklen_t len = 0;
    if (sa->sa_family == AF_INET) {
        len = sizeof(sockaddr_in);
    } else if (sa->sa_family == AF_INET6 && socketIsIpv6) {
        if (!isPreferredIpv6(reinterpret_cast<const sockaddr_in6*>(sa), item.interfaceIndex, flags))
            return false;
        len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    if (addrIsLoopback(sa) || addrIsLinkLocal(sa))
        return false;
    out = addrFromSockaddr(sa, len);
    return !collector.alreadyCovered(out);
}

} // namespace

Socket udp_create_socket(const UdpSocketConfig& config) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* resolved = nullptr;
    // An empty bind address passes a null node, which with AI_PASSIVE yields wildcard addresses;
    // service "0" leaves port choice to openAndBind.
    const char* node = config.bindAddress.empty() ? nullptr : config.bindAddress.c_str();
    const int rc = getaddrinfo(node, "0", &hints, &resolved);
    if (rc != 0 || !resolved) {
        // EAI_SYSTEM means the cause is in errno; any other code is getaddrinfo's own.
        JLOG_ERROR("getaddrinfo for binding address failed, errno=%d", rc == EAI_SYSTEM ? errno : rc);
        return kInvalidSocket;
    }

    Socket sock = kInvalidSocket;
    // IPv6 comes first because a dual-stack socket serves both families; IPv4 is used when no IPv6
    // result exists or it fails to open.
    for (const int family : {AF_INET6, AF_INET}) {
        const addrinfo* ai = resolved;
        while (ai && ai->ai_family != family)
            ai = ai->ai_next;
        if (!ai)
            continue;
        JLOG_DEBUG("Opening UDP socket for %s family", family == AF_INET6 ? "IPv6" : "IPv4");
        sock = openAndBind(ai, config);
        if (sock != kInvalidSocket)
            break;
    }
    freeaddrinfo(resolved);
    if (sock == kInvalidSocket)
        JLOG_ERROR("UDP socket opening failed");
    return sock;
}

// src must be non-null; len is reset before each try because recvfrom overwrites it.
int udp_recvfrom(Socket sock, char* buffer, std::size_t size, AddrRecord* src) {
    for (;;) {
        src->len = sizeof(src->addr);
        src->type = SocketType::Datagram;
        const ssize_t len =
            recvfrom(sock, buffer, size, 0, reinterpret_cast<sockaddr*>(&src->addr), &src->len);
        if (len >= 0) {
            addrUnmapV4Mapped(*src);
            return static_cast<int>(len);
        }
        const int error = errno;
        // A datagram that drew an ICMP error earlier must not stop the reception of the next one.
        const char* ignored = error == ECONNRESET     ? "ECONNRESET"
                              : error == ENETRESET    ? "ENETRESET"
                              : error == ECONNREFUSED ? "ECONNREFUSED"
                                                      : nullptr;
        if (!ignored)
            return -error;
        JLOG_DEBUG("Ignoring %s returned by recvfrom", ignored);
    }
}

int udp_sendto(Socket sock, const char* data, std::size_t size, const AddrRecord* dst) {
    // The caller's record is copied so the v4-mapped form never leaks back; mapping happens only
    // for an IPv6 socket, and if getsockname fails the address is sent as given.
    AddrRecord target = *dst;
    AddrRecord own;
    if (!ownAddress(sock, own))
        JLOG_WARN("getsockname failed, errno=%d", errno);
    else if (own.addr.ss_family == AF_INET6)
        addrMapV4Mapped(target);
    const ssize_t sent =
        sendto(sock, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&target.addr), target.len);
    return sent < 0 ? -errno : static_cast<int>(sent);
}

// Sends to the socket's own port, replacing a wildcard bound address with the loopback of the same
// family; failures return -1 rather than -errno.
int udp_sendto_self(Socket sock, const char* data, std::size_t size) {
    AddrRecord own;
    if (!ownAddress(sock, own)) {
        JLOG_WARN("getsockname failed, errno=%d", errno);
        return -1;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&own.addr);
    if (addrIsAny(sa)) {
        if (sa->sa_family == AF_INET)
            reinterpret_cast<sockaddr_in*>(sa)->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        else
            reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr = in6addr_loopback;
    }
    const ssize_t sent = sendto(sock, data, size, MSG_NOSIGNAL, sa, own.len);
    if (sent >= 0)
        return static_cast<int>(sent);
    // Only an IPv6 socket gets the IPv4 loopback retry below.
    if (sa->sa_family != AF_INET6)
        return -1;

    // A dual-stack socket on a host without IPv6 loopback still reaches itself through 127.0.0.1.
    if (!ownAddress(sock, own)) {
        JLOG_WARN("getsockname failed, errno=%d", errno);
        return -1;
    }
    const uint16_t port = addrGetPort(reinterpret_cast<sockaddr*>(&own.addr));
    // A port of 0 means the socket has no port to reach, so there is nothing to retry.
    if (port == 0)
        return -1;
    AddrRecord v4;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    v4 = addrFromSockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    addrMapV4Mapped(v4);
    const ssize_t retried =
        sendto(sock, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&v4.addr), v4.len);
    return retried < 0 ? -1 : static_cast<int>(retried);
}

// Always returns -1 after logging; both arguments are ignored.
int udp_set_diffserv(Socket /*sock*/, int /*ds*/) {
    JLOG_INFO("IP Differentiated Services are not supported on Linux");
    return -1;
}

uint16_t udp_get_port(Socket sock) {
    AddrRecord own;
    if (!ownAddress(sock, own)) {
        JLOG_WARN("getsockname failed, errno=%d", errno);
        return 0;
    }
    return addrGetPort(reinterpret_cast<const sockaddr*>(&own.addr));
}

// A socket bound to a specific address reports just that address and returns 1 even when capacity
// is 0.
int udp_get_addrs(Socket sock, AddrRecord* records, std::size_t capacity) {
    AddrRecord own;
    if (!ownAddress(sock, own)) {
        JLOG_ERROR("Getting UDP bound address failed");
        return -1;
    }
    const auto* ownSa = reinterpret_cast<const sockaddr*>(&own.addr);
    if (!addrIsAny(ownSa)) {
        if (capacity > 0) {
            records[0] = own;
            addrUnmapV4Mapped(records[0]);
        }
        return 1;
    }

    const uint16_t port = addrGetPort(ownSa);
    const bool socketIsIpv6 = ownSa->sa_family == AF_INET6;
    Collector collector(records, capacity, port);
    if (socketIsIpv6) {
        sockaddr_in6 loopback6{};
        loopback6.sin6_family = AF_INET6;
        loopback6.sin6_addr = in6addr_loopback;
        collector.add(addrFromSockaddr(reinterpret_cast<sockaddr*>(&loopback6), sizeof(loopback6)));
    }
    if (!socketIsIpv6 || port != 0) {
        sockaddr_in loopback4{};
        loopback4.sin_family = AF_INET;
        loopback4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        collector.add(addrFromSockaddr(reinterpret_cast<sockaddr*>(&loopback4), sizeof(loopback4)));
    }

    // Records already added for loopback stay in the caller's array when a later step returns -1.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        JLOG_ERROR("getifaddrs failed, error=%d", errno);
        return -1;
    }
    std::vector<Ipv6AddressFlags> flags;
    // Flags are read only when IPv6 addresses can be taken; a failed dump fails the whole call
    // rather than admitting addresses of unknown state.
    if (socketIsIpv6) {
        auto read = readIpv6AddressFlags();
        if (!read) {
            JLOG_ERROR("Reading IPv6 address flags over rtnetlink failed, error=%d", errno);
            freeifaddrs(list);
            return -1;
        }
        flags = std::move(*read);
    }
    // Each taken address enters the collector before the next is checked, so the adapter order
    // decides which address stands for a shared prefix.
    for (const AdapterAddress& item : adapterWalk(list)) {
        AddrRecord record;
        if (takeAdapterAddress(item, socketIsIpv6, flags, collector, record))
            collector.add(record);
    }
    freeifaddrs(list);
    // Total taken, loopback included; it can exceed capacity, in which case only the first
    // capacity records were written.
    return collector.count();
}

} // namespace quor::juice
