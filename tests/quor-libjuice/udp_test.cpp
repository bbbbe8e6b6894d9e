// The UDP socket module on real sockets, inside the test's private network namespace.
#include "log_capture.h"
#include "quor-libjuice/addr.h"
#include "quor-libjuice/udp.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace quor::juice {
namespace {

// Closes the socket on scope exit unless it is kInvalidSocket, so failed creations are not closed.
class ScopedSocket {
public:
    explicit ScopedSocket(Socket sock)
        : m_sock(sock) {}
    ~ScopedSocket() {
        if (m_sock != kInvalidSocket)
            close(m_sock);
    }
    ScopedSocket(const ScopedSocket&) = delete;
    ScopedSocket& operator=(const ScopedSocket&) = delete;
    Socket get() const { return m_sock; }

private:
    Socket m_sock;
};

// Runs the command through the shell and fails the test, showing the command, when its exit status
// is not 0.
void run(const std::string& command) {
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Renders the first count records as host strings, stopping at the vector's size when count is
// larger.
std::vector<std::string> hosts(const std::vector<AddrRecord>& records, int count) {
    std::vector<std::string> result;
    for (int i = 0; i < count && i < static_cast<int>(records.size()); ++i)
        result.push_back(addrHostToString(records[static_cast<std::size_t>(i)]));
    return result;
}

// The count comes back separately because it may exceed the capacity given.
std::vector<AddrRecord> hostAddresses(Socket sock, int& count, std::size_t capacity = 32) {
    std::vector<AddrRecord> records(capacity);
    count = udp_get_addrs(sock, records.data(), records.size());
    return records;
}

// The host's IPv6 addresses of one interface in the order getifaddrs lists them.
std::vector<std::string> ipv6Order(const std::string& interface) {
    std::vector<std::string> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return result;
    for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET6 && interface == it->ifa_name)
            result.push_back(addrHostToString(addrFromSockaddr(it->ifa_addr, sizeof(sockaddr_in6))));
    }
    freeifaddrs(list);
    return result;
}

// Interfaces of the namespace: two up veth ends with IPv4 and IPv6 addresses of several kinds, and a
// pair that is down.
class HostAddressTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        run("ip link add qv0 type veth peer name qv1");
        run("ip link add qd0 type veth peer name qd1");
        // 200 DAD probes on qv0 keep any address added there without nodad tentative.
        run("sysctl -qw net.ipv6.conf.qv0.dad_transmits=200");
        run("ip link set qv0 up && ip link set qv1 up");
        run("ip addr add 10.77.0.1/24 dev qv0 && ip addr add 10.77.0.2/24 dev qv1");
        run("ip addr add 10.99.0.1/24 dev qd0");
        // Two addresses in the same /64 check that only one per prefix is listed.
        run("ip -6 addr add 2001:db8:1::1/64 dev qv0 nodad");
        run("ip -6 addr add 2001:db8:1::2/64 dev qv0 nodad");
        run("ip -6 addr add 2001:db8:2::1/64 dev qv0 nodad");
        // A preferred lifetime of 0 makes this address deprecated; the expected lists leave it
        // out.
        run("ip -6 addr add 2001:db8:4::1/64 dev qv0 nodad preferred_lft 0");
        // DAD on qv0 lasts 200 s, so this one stays tentative for the whole test.
        run("ip -6 addr add 2001:db8:3::1/64 dev qv0");
        run("ip -6 addr add 2001:db8:5::1/64 dev qv1 nodad");
    }
};

TEST_F(HostAddressTest, DualStackSocketListsLoopbackFirstThenUsableInterfaceAddresses) {
    ScopedSocket sock(udp_create_socket({}));
    ASSERT_NE(sock.get(), kInvalidSocket);
    int count = 0;
    const auto records = hostAddresses(sock.get(), count);
    ASSERT_GE(count, 0);
    const auto found = hosts(records, count);

    // Of the two addresses of 2001:db8:1::/64 only the one the system lists first is kept.
    const auto order = ipv6Order("qv0");
    std::string firstOfPrefix;
    for (const std::string& address : order) {
        if (address == "2001:db8:1::1" || address == "2001:db8:1::2") {
            firstOfPrefix = address;
            break;
        }
    }
    ASSERT_FALSE(firstOfPrefix.empty());

    std::vector<std::string> expected = {"::1", "127.0.0.1", "10.77.0.1", "10.77.0.2"};
    std::vector<std::string> expectedV6;
    // expectedV6 keeps the getifaddrs order of qv0's two kept addresses, followed by qv1's only
    // address.
    for (const std::string& address : order) {
        if (address == firstOfPrefix || address == "2001:db8:2::1")
            expectedV6.push_back(address);
    }
    expectedV6.push_back("2001:db8:5::1");
    ASSERT_EQ(found.size(), expected.size() + expectedV6.size()) << ::testing::PrintToString(found);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 2),
              (std::vector<std::string>{"::1", "127.0.0.1"}));
    // Interface order: every address of qv0 before qv1's.
    std::vector<std::string> rest(found.begin() + 2, found.end());
    const std::vector<std::string> expectedRest = {"10.77.0.1", expectedV6[0], expectedV6[1], "10.77.0.2",
                                                   "2001:db8:5::1"};
    std::vector<std::string> sortedRest = rest;
    std::vector<std::string> sortedExpected = expectedRest;
    std::sort(sortedRest.begin(), sortedRest.end());
    std::sort(sortedExpected.begin(), sortedExpected.end());
    // Comparing sorted copies checks the set alone; the position checks below cover the order.
    EXPECT_EQ(sortedRest, sortedExpected);
    const auto position = [&](const std::string& address) {
        return std::find(rest.begin(), rest.end(), address) - rest.begin();
    };
    // The system lists qv1 (created first, as the peer) before qv0; the walk keeps adapter order.
    const bool qv0First = if_nametoindex("qv0") < if_nametoindex("qv1");
    EXPECT_EQ(position("10.77.0.1") < position("10.77.0.2"), qv0First);
    EXPECT_EQ(position(expectedV6[1]) < position("2001:db8:5::1"), qv0First);
    // Within qv0 the two kept IPv6 addresses must stay in getifaddrs order.
    EXPECT_LT(position(expectedV6[0]), position(expectedV6[1]));

    // Every record carries the socket's port and is a plain datagram record.
    const uint16_t port = udp_get_port(sock.get());
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(addrGetPort(reinterpret_cast<const sockaddr*>(&records[static_cast<std::size_t>(i)].addr)),
                  port);
        EXPECT_FALSE(
            addrIsV4Mapped(reinterpret_cast<const sockaddr*>(&records[static_cast<std::size_t>(i)].addr)));
    }
}

TEST_F(HostAddressTest, Ipv4SocketListsNoIpv6Address) {
    UdpSocketConfig config;
    config.bindAddress = "0.0.0.0";
    ScopedSocket sock(udp_create_socket(config));
    ASSERT_NE(sock.get(), kInvalidSocket);
    int count = 0;
    const auto records = hostAddresses(sock.get(), count);
    const bool qv0First = if_nametoindex("qv0") < if_nametoindex("qv1");
    const std::vector<std::string> expected =
        qv0First ? std::vector<std::string>{"127.0.0.1", "10.77.0.1", "10.77.0.2"}
                 : std::vector<std::string>{"127.0.0.1", "10.77.0.2", "10.77.0.1"};
    EXPECT_EQ(hosts(records, count), expected);
}

TEST_F(HostAddressTest, SmallCapacityStillReportsTheFullCount) {
    for (const char* bind : {"", "0.0.0.0"}) {
        UdpSocketConfig config;
        config.bindAddress = bind;
        ScopedSocket sock(udp_create_socket(config));
        ASSERT_NE(sock.get(), kInvalidSocket);
        int fullCount = 0;
        hostAddresses(sock.get(), fullCount);
        std::vector<AddrRecord> one(2);
        // With capacity 1 the full count is still returned, and only the first record, loopback,
        // is written.
        const int count = udp_get_addrs(sock.get(), one.data(), 1);
        EXPECT_EQ(count, fullCount) << bind;
        EXPECT_EQ(addrHostToString(one[0]), bind[0] ? "127.0.0.1" : "::1");
        EXPECT_EQ(one[1].len, 0U) << "nothing is written past the capacity";
    }
}

// Each bound socket, whether IPv4 on a veth end, IPv6 on qv1 or loopback, lists exactly its bind
// address.
TEST_F(HostAddressTest, SocketBoundToOneAddressReportsExactlyThatAddress) {
    for (const char* bind : {"10.77.0.2", "2001:db8:5::1", "127.0.0.1"}) {
        UdpSocketConfig config;
        config.bindAddress = bind;
        ScopedSocket sock(udp_create_socket(config));
        ASSERT_NE(sock.get(), kInvalidSocket) << bind;
        int count = 0;
        const auto records = hostAddresses(sock.get(), count);
        EXPECT_EQ(hosts(records, count), std::vector<std::string>{bind});
    }
}

// Waits (bounded) until a datagram or an error is ready on the socket.
bool waitReadable(Socket sock) {
    // The 5 s timeout keeps a missing datagram from hanging the test.
    pollfd pfd{sock, POLLIN, 0};
    return poll(&pfd, 1, 5000) == 1;
}

// The probe socket closes on return, leaving the port free for the caller.
uint16_t freeUdpPort() {
    ScopedSocket probe(udp_create_socket({}));
    return udp_get_port(probe.get());
}

// Two sockets from one range get successive ports, wrapping at the end: with 40000 to 40009 and p1
// = 40009, p2 = 40000 + (9 + 1) % 10 = 40000.
TEST(UdpBind, RangeGivesSuccessivePortsFromARandomStart) {
    const uint16_t begin = 40000;
    const uint16_t end = 40009;
    UdpSocketConfig config;
    config.portBegin = begin;
    config.portEnd = end;
    ScopedSocket first(udp_create_socket(config));
    ScopedSocket second(udp_create_socket(config));
    ASSERT_NE(first.get(), kInvalidSocket);
    ASSERT_NE(second.get(), kInvalidSocket);
    const uint16_t p1 = udp_get_port(first.get());
    const uint16_t p2 = udp_get_port(second.get());
    ASSERT_GE(p1, begin);
    ASSERT_LE(p1, end);
    EXPECT_EQ(p2, begin + (p1 - begin + 1) % (end - begin + 1));
}

TEST(UdpBind, PortInUseMovesOnToTheNextPort) {
    const uint16_t taken = 41000;
    UdpSocketConfig occupy;
    occupy.portBegin = taken;
    occupy.portEnd = taken;
    ScopedSocket blocker(udp_create_socket(occupy));
    ASSERT_NE(blocker.get(), kInvalidSocket);

    UdpSocketConfig range;
    range.portBegin = taken;
    range.portEnd = taken + 1;
    // Whichever port the counter offers first, every socket ends on the free one.
    for (int i = 0; i < 4; ++i) {
        ScopedSocket sock(udp_create_socket(range));
        ASSERT_NE(sock.get(), kInvalidSocket);
        EXPECT_EQ(udp_get_port(sock.get()), taken + 1);
    }
}

TEST(UdpBind, FailuresAreLoggedAndReportedAsInvalidSocket) {
    const uint16_t taken = 41100;
    UdpSocketConfig occupy;
    occupy.portBegin = taken;
    occupy.portEnd = taken;
    ScopedSocket blocker(udp_create_socket(occupy));
    // The second blocker takes 41101, so the range 41100 to 41101 is fully in use.
    occupy.portBegin = occupy.portEnd = taken + 1;
    ScopedSocket blocker2(udp_create_socket(occupy));
    ASSERT_NE(blocker.get(), kInvalidSocket);
    ASSERT_NE(blocker2.get(), kInvalidSocket);

    struct Case {
        const char* name;
        UdpSocketConfig config;
        const char* logPrefix;
    };
    // Each config is bind address, first port, last port; the inverted range has its first port
    // above its last.
    const std::vector<Case> cases = {
        {"fixed port in use", {"", taken, taken}, "UDP socket binding failed on port 41100"},
        {"range fully in use",
         {"", taken, taken + 1},
         "UDP socket binding failed on port range any:[41100,41101]"},
        {"inverted range", {"", 50010, 50000}, "UDP socket binding failed on port range any:[50010,50000]"},
        {"unresolvable bind address",
         {"not-an-address.invalid", 0, 0},
         "getaddrinfo for binding address failed"},
    };
    for (const Case& c : cases) {
        test::LogCapture log(LogLevel::Debug);
        ScopedSocket sock(udp_create_socket(c.config));
        EXPECT_EQ(sock.get(), kInvalidSocket) << c.name;
        // Logged once per address family tried.
        EXPECT_GE(log.count(c.logPrefix), 1) << c.name;
    }
}

TEST(UdpTraffic, DualStackSocketExchangesWithIpv4AndReportsPlainSources) {
    ScopedSocket dual(udp_create_socket({}));
    UdpSocketConfig v4config;
    v4config.bindAddress = "127.0.0.1";
    ScopedSocket v4(udp_create_socket(v4config));
    ASSERT_NE(dual.get(), kInvalidSocket);
    ASSERT_NE(v4.get(), kInvalidSocket);

    AddrRecord toV4;
    ASSERT_TRUE(addrFromNumeric("127.0.0.1", udp_get_port(v4.get()), toV4));
    ASSERT_EQ(udp_sendto(dual.get(), "ping", 4, &toV4), 4);

    char buffer[64];
    AddrRecord source;
    ASSERT_TRUE(waitReadable(v4.get()));
    ASSERT_EQ(udp_recvfrom(v4.get(), buffer, sizeof(buffer), &source), 4);
    ASSERT_EQ(udp_sendto(v4.get(), "pong", 4, &source), 4);
    ASSERT_TRUE(waitReadable(dual.get()));
    ASSERT_EQ(udp_recvfrom(dual.get(), buffer, sizeof(buffer), &source), 4);
    EXPECT_EQ(source.addr.ss_family, AF_INET) << "IPv4-mapped sources are unmapped";
    EXPECT_EQ(source.len, sizeof(sockaddr_in));
    EXPECT_EQ(addrToString(source), "127.0.0.1:" + std::to_string(udp_get_port(v4.get())));
}

// Covers the empty (dual-stack), IPv4-any, by-name and IPv6 loopback binds; a zero-length datagram
// to itself must wake poll and read back as 0 bytes.
TEST(UdpTraffic, SendToSelfWakesTheSocketForEveryBindKind) {
    for (const char* bind : {"", "0.0.0.0", "localhost", "::1"}) {
        UdpSocketConfig config;
        config.bindAddress = bind;
        ScopedSocket sock(udp_create_socket(config));
        ASSERT_NE(sock.get(), kInvalidSocket) << bind;
        EXPECT_EQ(udp_sendto_self(sock.get(), "", 0), 0) << bind;
        pollfd pfd{sock.get(), POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 5000), 1) << bind;
        char byte;
        AddrRecord source;
        EXPECT_EQ(udp_recvfrom(sock.get(), &byte, 1, &source), 0) << bind;
    }
}

TEST(UdpTraffic, IcmpErrorOnTheSocketIsSkippedAndTheNextDatagramReturned) {
    // A connected UDP socket receives the kernel's ECONNREFUSED after sending to a closed port.
    ScopedSocket sock(udp_create_socket({"127.0.0.1", 0, 0}));
    ASSERT_NE(sock.get(), kInvalidSocket);
    const uint16_t closedPort = freeUdpPort();
    AddrRecord closed;
    ASSERT_TRUE(addrFromNumeric("127.0.0.1", closedPort, closed));
    // Connecting makes the kernel queue the ICMP error for the closed port on this socket.
    ASSERT_EQ(connect(sock.get(), reinterpret_cast<sockaddr*>(&closed.addr), closed.len), 0);
    ASSERT_EQ(send(sock.get(), "x", 1, 0), 1);
    pollfd pfd{sock.get(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 5000), 1);
    // POLLERR confirms the error is pending before any datagram arrives.
    ASSERT_TRUE(pfd.revents & POLLERR);

    // Now a peer appears on that port and sends a datagram, which must be what the caller gets.
    ScopedSocket peer(udp_create_socket({"127.0.0.1", closedPort, closedPort}));
    ASSERT_NE(peer.get(), kInvalidSocket);
    AddrRecord target;
    ASSERT_TRUE(addrFromNumeric("127.0.0.1", udp_get_port(sock.get()), target));
    ASSERT_EQ(udp_sendto(peer.get(), "data", 4, &target), 4);
    test::LogCapture log(LogLevel::Debug);
    char buffer[16];
    AddrRecord source;
    // The pending error keeps the socket readable; the datagram follows it on loopback at once.
    ASSERT_TRUE(waitReadable(sock.get()));
    int len = udp_recvfrom(sock.get(), buffer, sizeof(buffer), &source);
    // A read may return -EAGAIN while the datagram is still on its way; up to 100 retries follow
    // while the socket is readable, and the skipped error must be logged once.
    for (int i = 0; i < 100 && len == -EAGAIN && waitReadable(sock.get()); ++i)
        len = udp_recvfrom(sock.get(), buffer, sizeof(buffer), &source);
    EXPECT_EQ(len, 4);
    EXPECT_EQ(log.count("Ignoring ECONNREFUSED returned by recvfrom"), 1);
}

TEST(UdpTraffic, DiffservIsNeverAppliedAndAlwaysFails) {
    for (const char* bind : {"0.0.0.0", ""}) {
        UdpSocketConfig config;
        config.bindAddress = bind;
        ScopedSocket sock(udp_create_socket(config));
        ASSERT_NE(sock.get(), kInvalidSocket);
        int tos = -1;
        socklen_t len = sizeof(tos);
        ASSERT_EQ(getsockopt(sock.get(), IPPROTO_IP, IP_TOS, &tos, &len), 0);
        // 46 << 2 is 184, 0xB8; the call must return -1 on both the IPv4 and dual-stack socket,
        // and IP_TOS must read the same before and after.
        EXPECT_EQ(udp_set_diffserv(sock.get(), 46 << 2), -1);
        int after = -1;
        ASSERT_EQ(getsockopt(sock.get(), IPPROTO_IP, IP_TOS, &after, &len), 0);
        EXPECT_EQ(after, tos);
    }
}

} // namespace
} // namespace quor::juice
