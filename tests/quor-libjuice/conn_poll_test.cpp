// The poll-mode connection module with its real thread and sockets, driving agents that record what
// they are handed.
#include "fake_agent.h"
#include "log_capture.h"
#include "quor-libjuice/conn.h"
#include "quor-libjuice/conn_poll.h"
#include "quor-libjuice/udp.h"

#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace quor::juice {
namespace {

using test::FakeAgent;
using test::LogCapture;

// Counts this process's threads whose name, read from /proc/self/task/<tid>/comm, equals "juice
// poll"; getline drops the trailing newline so the comparison is exact, and -1 means the task
// directory could not be opened.
int pollThreadCount() {
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (const dirent* entry = readdir(dir)) {
        // Skips the "." and ".." entries of the directory.
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == "juice poll")
            ++count;
    }
    closedir(dir);
    return count;
}

// A registered agent that is unregistered when the test ends, whatever happens.
class Registered {
public:
    // m_ok records whether conn_create returned 0, so only a successful registration is ever
    // destroyed; the default config binds the socket to 127.0.0.1.
    explicit Registered(FakeAgent& agent, UdpSocketConfig config = {"127.0.0.1", 0, 0})
        : m_agent(agent) {
        m_ok = conn_create(&agent, config) == 0;
    }
    ~Registered() { release(); }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    // Can be called early and again: clearing m_ok makes the destructor's call do nothing.
    void release() {
        if (m_ok)
            conn_destroy(&m_agent);
        m_ok = false;
    }
    bool ok() const { return m_ok; }
    // Builds the loopback destination for datagrams to this agent from the port its poll-module
    // socket got.
    AddrRecord address() const {
        AddrRecord record;
        addrFromNumeric("127.0.0.1", udp_get_port(conn_poll_udp_socket(&m_agent)), record);
        return record;
    }

private:
    FakeAgent& m_agent;
    bool m_ok = false;
};

// Plays the remote peer with a plain loopback UDP socket that is closed on destruction.
class PeerSocket {
public:
    PeerSocket()
        : m_sock(udp_create_socket({"127.0.0.1", 0, 0})) {}
    ~PeerSocket() { close(m_sock); }
    PeerSocket(const PeerSocket&) = delete;
    PeerSocket& operator=(const PeerSocket&) = delete;
    int send(const AddrRecord& to, const std::string& data) const {
        return udp_sendto(m_sock, data.data(), data.size(), &to);
    }
    // Waits up to 5 s for one datagram and returns "<timeout>" or "<error>" rather than failing,
    // so the caller's comparison shows what came back; datagrams longer than 2048 bytes are cut.
    std::string receive() const {
        pollfd pfd{m_sock, POLLIN, 0};
        if (poll(&pfd, 1, 5000) != 1)
            return "<timeout>";
        char buffer[2048];
        AddrRecord source;
        const int len = udp_recvfrom(m_sock, buffer, sizeof(buffer), &source);
        return len < 0 ? "<error>" : std::string(buffer, static_cast<std::size_t>(len));
    }
    AddrRecord address() const {
        AddrRecord record;
        addrFromNumeric("127.0.0.1", udp_get_port(m_sock), record);
        return record;
    }

private:
    Socket m_sock;
};

// Two rounds check that the thread starts again after a full stop; the first assertion needs that
// no earlier test left an agent registered.
TEST(ConnPoll, ThreadLivesExactlyWhileAgentsAreRegistered) {
    ASSERT_FALSE(conn_registry_exists(ConcurrencyMode::Poll));
    for (int round = 0; round < 2; ++round) {
        FakeAgent a;
        FakeAgent b;
        auto regA = std::make_unique<Registered>(a);
        ASSERT_TRUE(regA->ok());
        EXPECT_TRUE(conn_registry_exists(ConcurrencyMode::Poll));
        // The first update shows that the thread runs (and has named itself).
        ASSERT_TRUE(a.waitFor([](const FakeAgent& agent) { return agent.updates >= 1; }));
        EXPECT_EQ(pollThreadCount(), 1);
        auto regB = std::make_unique<Registered>(b);
        ASSERT_TRUE(regB->ok());
        EXPECT_EQ(pollThreadCount(), 1) << "one thread serves every agent";
        // Dropping A leaves B registered, so the registry and its thread must survive.
        regA.reset();
        EXPECT_TRUE(conn_registry_exists(ConcurrencyMode::Poll));
        // The capture starts just before the last unregistration, so its count covers only this
        // round's thread exit.
        LogCapture log(LogLevel::Debug);
        regB.reset(); // wakes the thread, which finds nobody left; the join must not deadlock
        EXPECT_FALSE(conn_registry_exists(ConcurrencyMode::Poll));
        EXPECT_EQ(pollThreadCount(), 0);
        EXPECT_EQ(log.count("Leaving connections thread"), 1);
    }
}

TEST(ConnPoll, IdleAgentIsUpdatedWhenItsTimestampIsDue) {
    FakeAgent agent;
    agent.updateIntervalMs = 10;
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    // With a 10 ms interval five updates come quickly; without timed updates the next one would
    // come only on the agent's default minute.
    EXPECT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.updates >= 5; }));
}

// 1500 queued datagrams are delivered as 1000 then 500: the thread stops a pass at the fairness
// limit, the update in between closes FakeAgent's batch, and the next pass hands over the rest.
TEST(ConnPoll, BurstIsDeliveredOverTwoPassesWithTheFairnessLimit) {
    FakeAgent agent;
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.updates >= 1; }));
    // Room for the whole burst, so the kernel drops nothing while the thread is held back.
    const int size = 16 * 1024 * 1024;
    ASSERT_EQ(setsockopt(conn_poll_udp_socket(&agent), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)), 0);

    LogCapture log;
    PeerSocket peer;
    const AddrRecord target = reg.address();
    conn_lock(&agent); // the thread cannot process anything until the whole burst is queued
    for (int i = 0; i < 1500; ++i)
        ASSERT_EQ(peer.send(target, "d" + std::to_string(i)), static_cast<int>(1 + std::to_string(i).size()));
    conn_unlock(&agent);

    // A batch is recorded only by an update that follows receives, so two entries mean both passes
    // are over.
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.batches.size() >= 2; }));
    const auto batches = agent.read([](const FakeAgent& a) { return a.batches; });
    const auto received = agent.read([](const FakeAgent& a) { return a.received; });
    EXPECT_EQ(batches, (std::vector<int>{1000, 500}));
    ASSERT_EQ(received.size(), 1500U);
    // The first and last payloads show that delivery kept the sending order.
    EXPECT_EQ(received.front(), "d0");
    EXPECT_EQ(received.back(), "d1499");
    EXPECT_EQ(log.count("Fairness limit reached, will continue on next poll"), 1);
}

TEST(ConnPoll, InterruptEndsTheWaitAndRunsTheUpdate) {
    FakeAgent agent; // asks for its next update a minute later, so only the interrupt can bring it sooner
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.updates >= 1; }));

    // Each round interrupts a wait that has just begun with its full 250 ms to run; the update must come
    // from the wake-up, well before that wait would have ended by itself.
    std::mutex mutex;
    std::condition_variable entered;
    int waits = 0;
    // Verbose level is needed for the poll-entry line to be logged at all; the handler counts each
    // wait that starts and wakes the loop below.
    setLogLevel(LogLevel::Verbose);
    setLogHandler([&](LogLevel, const char* message) {
        if (std::string(message).rfind("Entering poll on 1 sockets for 2", 0) == 0) {
            const std::lock_guard lock(mutex);
            ++waits;
            entered.notify_all();
        }
    });
    int early = 0;
    for (int round = 0; round < 5; ++round) {
        {
            std::unique_lock lock(mutex);
            const int seen = waits;
            // Waiting for a wait newer than the last one seen makes each interrupt land in a wait
            // that has just begun.
            ASSERT_TRUE(entered.wait_for(lock, std::chrono::seconds(5), [&] { return waits > seen; }));
        }
        const int before = agent.read([](const FakeAgent& a) { return a.updates; });
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(conn_interrupt(&agent), 0);
        ASSERT_TRUE(agent.waitFor([&](const FakeAgent& a) { return a.updates > before; }));
        // An update within 150 ms of the interrupt is counted as caused by it, since the wait
        // itself lasts 250 ms.
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(150))
            ++early;
    }
    // The handler captures locals of this test, so it is removed before they go out of scope.
    setLogHandler({});
    setLogLevel(LogLevel::Warning);
    // Four of five rounds must be early, which leaves room for one round delayed by scheduling.
    EXPECT_GE(early, 4);
}

TEST(ConnPoll, FinishedAgentStopsBeingPolledButALaterAgentIsServed) {
    FakeAgent failing;
    failing.failReceive = true;
    Registered regFailing(failing);
    ASSERT_TRUE(regFailing.ok());
    PeerSocket peer;
    LogCapture log(LogLevel::Warning);
    // The failing agent returns -1 from connRecv for "first", which is logged once and finishes
    // that agent.
    ASSERT_GT(peer.send(regFailing.address(), "first"), 0);
    ASSERT_TRUE(failing.waitFor([](const FakeAgent& a) { return a.received.size() == 1; }));

    // The first agent now has no socket in the poll set; the thread must still serve a newcomer.
    FakeAgent later;
    Registered regLater(later);
    ASSERT_TRUE(regLater.ok());
    ASSERT_GT(peer.send(regLater.address(), "hello"), 0);
    ASSERT_TRUE(later.waitFor([](const FakeAgent& a) { return a.received.size() == 1; }));
    EXPECT_EQ(later.read([](const FakeAgent& a) { return a.received[0]; }), "hello");

    // "second" must not reach the finished agent. Waiting for "again" on the other agent gives the
    // thread time to hand over "second" if it still polled that socket.
    ASSERT_GT(peer.send(regFailing.address(), "second"), 0);
    ASSERT_GT(peer.send(regLater.address(), "again"), 0);
    ASSERT_TRUE(later.waitFor([](const FakeAgent& a) { return a.received.size() == 2; }));
    EXPECT_EQ(failing.read([](const FakeAgent& a) { return a.received.size(); }), 1U);
    EXPECT_EQ(log.count("Agent receive failed"), 1);
}

TEST(ConnPoll, SocketErrorReportsTheFailureAndFinishesTheConnection) {
    FakeAgent agent;
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    PeerSocket peer;
    ASSERT_GT(peer.send(reg.address(), "before"), 0);
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.received.size() == 1; }));

    // With IP_RECVERR the kernel reports the ICMP error of a datagram sent to a closed port as POLLERR.
    const int on = 1;
    ASSERT_EQ(setsockopt(conn_poll_udp_socket(&agent), IPPROTO_IP, IP_RECVERR, &on, sizeof(on)), 0);
    AddrRecord closedPort;
    {
        // Closing this socket at the end of the scope leaves its port with no listener.
        PeerSocket gone;
        closedPort = gone.address();
    }
    LogCapture log(LogLevel::Warning);
    // The send itself succeeds with 1 byte; the error only shows up later, when the poll thread
    // sees POLLERR.
    ASSERT_EQ(conn_send(&agent, closedPort, "x", 1, 0), 1);
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.failures == 1; }));
    EXPECT_EQ(log.count("UDP socket error"), 1);

    // Finished: later datagrams are no longer handed over.
    ASSERT_GT(peer.send(reg.address(), "ignored"), 0);
    FakeAgent witness; // a second agent proves that the thread made further passes meanwhile
    Registered regWitness(witness);
    ASSERT_GT(peer.send(regWitness.address(), "seen"), 0);
    ASSERT_TRUE(witness.waitFor([](const FakeAgent& a) { return a.received.size() == 1; }));
    // The finished agent keeps its single earlier datagram: "ignored" was not handed over.
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.received.size(); }), 1U);
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.failures; }), 1) << "reported once";
}

TEST(ConnPoll, SendReachesThePeerAndDiffservIsTriedOnce) {
    FakeAgent agent;
    // An empty config gives a dual-stack socket.
    Registered reg(agent, {}); // dual-stack socket sending to an IPv4 peer
    ASSERT_TRUE(reg.ok());
    PeerSocket peer;
    LogCapture log;
    const AddrRecord to = peer.address();
    // The field is set on the first send only; repeating 0xB8 and then sending with 0 must not log
    // another attempt, so both prefix counts are 1.
    EXPECT_EQ(conn_send(&agent, to, "one", 3, 0xB8), 3);
    EXPECT_EQ(conn_send(&agent, to, "two", 3, 0xB8), 3);
    EXPECT_EQ(conn_send(&agent, to, "three", 5, 0), 5);
    EXPECT_EQ(peer.receive(), "one");
    EXPECT_EQ(peer.receive(), "two");
    EXPECT_EQ(peer.receive(), "three");
    EXPECT_EQ(log.count("Setting Differentiated Services field to 0xB8"), 1);
    EXPECT_EQ(log.count("Setting Differentiated Services field"), 1);

    const std::string huge(70000, 'x');
    // 70000 bytes exceeds the largest UDP payload, so the send returns -EMSGSIZE and logs the
    // cause once.
    EXPECT_EQ(conn_send(&agent, to, huge.data(), huge.size(), 0), -EMSGSIZE);
    EXPECT_EQ(log.count("Send failed, datagram is too large"), 1);
}

// A dual-stack socket receives an IPv4 peer's datagram under a v4-mapped address; the agent must
// get plain AF_INET equal to the peer's address.
TEST(ConnPoll, AgentSourcesAreReportedAsPlainIpv4) {
    FakeAgent agent;
    Registered reg(agent, {});
    ASSERT_TRUE(reg.ok());
    PeerSocket peer;
    AddrRecord target;
    ASSERT_TRUE(addrFromNumeric("127.0.0.1", udp_get_port(conn_poll_udp_socket(&agent)), target));
    ASSERT_GT(peer.send(target, "x"), 0);
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.received.size() == 1; }));
    const AddrRecord source = agent.read([](const FakeAgent& a) { return a.sources[0]; });
    EXPECT_TRUE(addrIsEqual(source, peer.address()));
    EXPECT_EQ(source.addr.ss_family, AF_INET);
}

// Reads exactly size bytes from a blocking stream socket (bounded by the socket's receive timeout).
std::string readExactly(int sock, std::size_t size) {
    // Loops because a stream read may return fewer bytes than asked; an error, a timeout or the
    // peer closing gives "<short>", which matches no frame.
    std::string data(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = recv(sock, data.data() + done, size - done, 0);
        if (n <= 0)
            return "<short>";
        done += static_cast<std::size_t>(n);
    }
    return data;
}

// Prefixes the payload with its length as two big-endian bytes: "hello" becomes 0x00 0x05 "hello",
// 7 bytes, as read back below.
std::string frame(const std::string& payload) {
    std::string framed(2, '\0');
    framed[0] = static_cast<char>(payload.size() >> 8);
    framed[1] = static_cast<char>(payload.size() & 0xFF);
    return framed + payload;
}

TEST(ConnPollIceTcp, ConnectsFramesBothWaysReportsFullBufferAndFailsOnClose) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in bindAddr{};
    bindAddr.sin_family = AF_INET;
    bindAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back into
    // bindAddr.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&bindAddr), sizeof(bindAddr)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof(bindAddr);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&bindAddr), &len), 0);
    AddrRecord remote = addrFromSockaddr(reinterpret_cast<sockaddr*>(&bindAddr), len);
    // The stream type makes the connection module treat this remote as an ICE-TCP peer.
    remote.type = SocketType::Stream;

    FakeAgent agent;
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    conn_tcp_connect(&agent, remote);
    // Connected can be reported before accept, because the kernel completes the handshake into the
    // listen backlog.
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.tcpStates.size() >= 2; }));
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.tcpStates; }),
              (std::vector<TcpState>{TcpState::Connecting, TcpState::Connected}));
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    const timeval timeout{5, 0};
    // The 5 s receive timeout bounds readExactly.
    setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    EXPECT_EQ(conn_send(&agent, remote, "hello", 5, 0), 5);
    EXPECT_EQ(readExactly(peer, 7), frame("hello"));

    // Two datagrams, the second split across writes: the framing reassembles both.
    const std::string both = frame("abc") + frame("defg");
    // The first write is 6 bytes: the whole 5-byte "abc" frame plus the first byte of the next
    // length prefix, so the second frame arrives split.
    ASSERT_EQ(send(peer, both.data(), 6, 0), 6);
    ASSERT_EQ(send(peer, both.data() + 6, both.size() - 6, 0), static_cast<ssize_t>(both.size() - 6));
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.received.size() == 2; }));
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.received; }),
              (std::vector<std::string>{"abc", "defg"}));
    EXPECT_TRUE(addrIsEqual(agent.read([](const FakeAgent& a) { return a.sources[0]; }), remote));

    // The peer stops reading: once one datagram stays pending, the next send is refused at once.
    LogCapture log(LogLevel::Info);
    const std::string big(2000, 'z');
    int result = 0;
    // The peer never reads, so the buffers fill; the loop stops at the first negative result or
    // after 100000 sends.
    for (int i = 0; i < 100000 && result >= 0; ++i)
        result = conn_send(&agent, remote, big.data(), big.size(), 0);
    EXPECT_EQ(result, -EAGAIN);
    EXPECT_EQ(log.count("Send failed, buffer is full"), 1);

    // Closing the accepted stream must leave Failed as the agent's latest TCP state.
    close(peer);
    close(listener);
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.tcpStates.size() >= 3; }));
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.tcpStates.back(); }), TcpState::Failed);
}

TEST(ConnPollIceTcp, RefusedConnectionIsReportedAsFailed) {
    // A port with no listener: the connection is refused at once on loopback.
    const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    socklen_t len = sizeof(addr);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    close(probe);
    AddrRecord remote = addrFromSockaddr(reinterpret_cast<sockaddr*>(&addr), len);
    remote.type = SocketType::Stream;

    FakeAgent agent;
    Registered reg(agent);
    ASSERT_TRUE(reg.ok());
    conn_tcp_connect(&agent, remote);
    ASSERT_TRUE(agent.waitFor([](const FakeAgent& a) { return a.tcpStates.size() >= 2; }));
    EXPECT_EQ(agent.read([](const FakeAgent& a) { return a.tcpStates; }),
              (std::vector<TcpState>{TcpState::Connecting, TcpState::Failed}));
    // After the failed connect no stream exists for this remote, so sending gives -ENOTCONN.
    EXPECT_EQ(conn_send(&agent, remote, "x", 1, 0), -ENOTCONN) << "no stream to send on";
}

} // namespace
} // namespace quor::juice
