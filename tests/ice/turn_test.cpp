// TURN and STUN gathering and a relay-only connection against coturn on the loopback interface of the
// test's private network namespace.
#include "agent_harness.h"
#include "child_process.h"
#include "ice/stun.h"
#include "quor-libjuice/log.h"
#include "udp_nat.h"

#include <condition_variable>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>

namespace quor::ice {
namespace {

using test::AgentHarness;
using test::ChildProcess;

// UDP port that coturn listens on; the server's command line, waitForServer, turnConfig and the
// tests' addresses all use it, so changing it here moves all of them together.
constexpr uint16_t kTurnPort = 3478;
// Long-term credentials that go to coturn's --user and --realm; turnConfig sends kUser with
// kPassword unless a test passes another password, which the server then refuses with 401.
const char* const kUser = "quor";
const char* const kPassword = "relay-secret";
const char* const kRealm = "quor.test";

// Log lines of the library, with a wait for a number of lines that start with a prefix.
class WaitingLog {
public:
    // The handler captures this and may run on a library thread, so every access to m_lines goes
    // through m_mutex. Debug level lets the library's detailed lines reach the handler, where the
    // tests count them.
    WaitingLog() {
        juice::setLogLevel(juice::LogLevel::Debug);
        juice::setLogHandler([this](juice::LogLevel, const char* message) {
            const std::lock_guard lock(m_mutex);
            m_lines.emplace_back(message);
            m_changed.notify_all();
        });
    }
    // The handler is removed before the members are destroyed, so a line logged afterwards cannot
    // reach a dead object; the level goes back to Warning for the tests that follow.
    ~WaitingLog() {
        juice::setLogHandler({});
        juice::setLogLevel(juice::LogLevel::Warning);
    }
    // Copying is deleted because the installed handler holds this object's address.
    WaitingLog(const WaitingLog&) = delete;
    WaitingLog& operator=(const WaitingLog&) = delete;

    int count(const std::string& prefix) {
        const std::lock_guard lock(m_mutex);
        return countLocked(prefix);
    }
    // The predicate is checked again on each notify and on spurious wakeups; the result is false
    // if fewer than wanted matching lines arrived before the timeout.
    bool waitCount(const std::string& prefix, int wanted, std::chrono::seconds timeout) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return countLocked(prefix) >= wanted; });
    }

private:
    int countLocked(const std::string& prefix) const {
        int n = 0;
        for (const std::string& line : m_lines)
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Each test gets its own coturn process, started in a fresh temporary directory and not used until
// it answers on kTurnPort.
class CoturnTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX of this array in place and returns null if it fails.
        char dir[] = "/tmp/quor-coturn-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
        // Allocations and permissions are made short-lived so that a short test outlives both, and
        // nonces go stale every two seconds so that the 438 path runs too.
        m_server = std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/turnserver",
                                     "-n",
                                     "--no-cli",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(kTurnPort),
                                     "--lt-cred-mech",
                                     std::string("--user=") + kUser + ":" + kPassword,
                                     std::string("--realm=") + kRealm,
                                     "--no-tls",
                                     "--no-dtls",
                                     "--allow-loopback-peers",
                                     "--max-allocate-lifetime=4",
                                     "--permission-lifetime=3",
                                     "--stale-nonce=2",
                                     "--pidfile=" + m_dir + "/turn.pid",
                                     "--log-file=" + m_dir + "/turn.log",
                                     "--no-stdout-log",
                                     "--min-port=50000",
                                     "--max-port=50100"});
        ASSERT_TRUE(m_server->started());
        // A started process may not be listening yet, so setup waits for an actual reply.
        ASSERT_TRUE(waitForServer());
    }

    // The server object is released before its directory, which holds the pid file and log, is
    // removed.
    void TearDown() override {
        m_server.reset();
        std::system(("rm -rf " + m_dir).c_str());
    }

    // The server answers a Binding request once it listens.
    static bool waitForServer() {
        const juice::Socket sock = juice::udp_create_socket({"127.0.0.1", 0, 0});
        juice::AddrRecord server;
        juice::addrFromNumeric("127.0.0.1", kTurnPort, server);
        bool ready = false;
        // Up to 50 attempts, each waiting 200 ms, give the server about 10 s; any datagram coming
        // back counts as ready, and its content is not parsed.
        for (int attempt = 0; attempt < 50 && !ready; ++attempt) {
            StunMessage request;
            request.transactionId = newTransactionId();
            const auto bytes = serializeStun(request, {}, false);
            juice::udp_sendto(sock, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &server);
            pollfd pfd{sock, POLLIN, 0};
            ready = poll(&pfd, 1, 200) == 1;
        }
        close(sock);
        return ready;
    }

    // permissionRefreshMs of 1500 lies under the server's 3 s permission lifetime; a short
    // nomination delay lets pairs complete quickly.
    static IceConfig turnConfig(IceRole role, const std::string& password = kPassword) {
        IceConfig config;
        config.role = role;
        config.turnServers.push_back({"127.0.0.1", kTurnPort, kUser, password});
        config.timers.nominationDelayMs = 100;
        config.timers.permissionRefreshMs = 1500;
        return config;
    }

    std::string m_dir;
    std::unique_ptr<ChildProcess> m_server;
};

// Returns copies of the agent's gathered candidates of one type, in the order the harness holds
// them.
std::vector<Candidate> candidatesOf(AgentHarness& agent, CandidateType type) {
    std::vector<Candidate> result;
    for (const Candidate& c : agent.read([](const auto& e) { return e.candidates; })) {
        if (c.type == type)
            result.push_back(c);
    }
    return result;
}

TEST_F(CoturnTest, GathersServerReflexiveAndRelayedCandidates) {
    juice::AddrRecord server;
    ASSERT_TRUE(juice::addrFromNumeric("127.0.0.1", kTurnPort, server));
    // The STUN server is reached through the NAT, but TURN traffic goes straight to the server, so
    // the two mapped addresses differ.
    test::UdpNat nat(server); // so that the server sees another port than the agent's
    IceConfig config = turnConfig(IceRole::Controlling);
    config.stunServer = StunServer{"127.0.0.1", nat.insidePort()};
    AgentHarness agent(config);
    ASSERT_TRUE(agent.agent->gather());
    ASSERT_TRUE(agent.waitFor([](const auto& e) { return e.gatheringDone; }));

    const auto relayed = candidatesOf(agent, CandidateType::Relayed);
    ASSERT_EQ(relayed.size(), 1U);
    const uint16_t relayPort =
        juice::addrGetPort(reinterpret_cast<const sockaddr*>(&relayed[0].address.addr));
    // The relayed port must fall inside coturn's --min-port/--max-port range of 50000 to 50100.
    EXPECT_GE(relayPort, 50000);
    EXPECT_LE(relayPort, 50100);
    ASSERT_TRUE(relayed[0].related);
    // TURN goes directly to the server, so its mapped address has the agent's own port.
    EXPECT_EQ(juice::addrGetPort(reinterpret_cast<const sockaddr*>(&relayed[0].related->addr)),
              agent.agent->localPort())
        << "the related address of the relayed candidate is the agent's mapped address";

    const auto reflexive = candidatesOf(agent, CandidateType::ServerReflexive);
    // Only the STUN answer through the NAT yields a new address, namely the NAT's outside port.
    ASSERT_EQ(reflexive.size(), 1U)
        << "the TURN server's mapped address equals a host candidate: not repeated";
    EXPECT_EQ(juice::addrToString(reflexive[0].address), "127.0.0.1:" + std::to_string(nat.outsidePort()));
    // Serializing to SDP and parsing it back must keep the candidate type.
    EXPECT_EQ(Candidate::fromSdp(reflexive[0].toSdp())->type, CandidateType::ServerReflexive);
}

TEST_F(CoturnTest, RelayOnlyConnectionCarriesDataAcrossRefreshes) {
    WaitingLog log;
    IceConfig configA = turnConfig(IceRole::Controlling);
    IceConfig configB = turnConfig(IceRole::Controlled);
    // With the Relay policy on both sides, only relayed-to-relayed pairs may be selected, which
    // the loop below checks.
    configA.policy = IceTransportPolicy::Relay;
    configB.policy = IceTransportPolicy::Relay;
    AgentHarness a(configA);
    AgentHarness b(configB);
    test::signalBothWays(a, b);
    a.agent->gather();
    b.agent->gather();
    ASSERT_TRUE(a.waitReached(IceState::Completed));
    ASSERT_TRUE(b.waitReached(IceState::Completed));
    for (AgentHarness* side : {&a, &b}) {
        const auto selected = side->agent->selectedPair();
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->local.type, CandidateType::Relayed);
        EXPECT_EQ(selected->remote.type, CandidateType::Relayed);
    }

    // Beyond the 4 s allocation and the 3 s permissions: both are refreshed (and nonces renewed).
    ASSERT_TRUE(log.waitCount("TURN allocation refresh", 6, std::chrono::seconds(20)));
    // Both agents log to the one process-wide handler, so each count adds up the lines of both
    // sides.
    ASSERT_TRUE(log.waitCount("TURN permission refresh", 6, std::chrono::seconds(20)));
    // Nonces go stale every 2 s, so at least one request must be answered 438 and retried.
    EXPECT_GE(log.count("TURN nonce is stale"), 1);
    // One allocation per agent: refreshes must never create a new allocation.
    EXPECT_EQ(log.count("TURN allocation on"), 2);
    // Twenty echo rounds after the refreshes; each side waits until the last message it received
    // equals the text sent, so a lost or late datagram fails the test.
    for (int i = 0; i < 20; ++i) {
        const std::string text = "through the relay " + std::to_string(i);
        ASSERT_EQ(a.agent->send(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                  static_cast<int>(text.size()));
        ASSERT_TRUE(
            b.waitFor([&](const auto& e) { return !e.received.empty() && e.received.back() == text; }));
        ASSERT_EQ(b.agent->send(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                  static_cast<int>(text.size()));
        ASSERT_TRUE(
            a.waitFor([&](const auto& e) { return !e.received.empty() && e.received.back() == text; }));
    }
    EXPECT_EQ(a.agent->state(), IceState::Completed);
    EXPECT_EQ(b.agent->state(), IceState::Completed);
}

TEST_F(CoturnTest, WrongCredentialsFailClearlyAndGatheringStillEnds) {
    WaitingLog log;
    // The same server is the STUN server: its Binding answer still serves gathering.
    IceConfig config = turnConfig(IceRole::Controlling, "not-the-password");
    // The STUN server is the TURN server itself, so the Binding answer still arrives while the
    // allocation is refused.
    config.stunServer = StunServer{"127.0.0.1", kTurnPort};
    AgentHarness agent(config);
    agent.agent->gather();
    ASSERT_TRUE(agent.waitFor([](const auto& e) { return e.gatheringDone; }));
    EXPECT_TRUE(candidatesOf(agent, CandidateType::Relayed).empty());
    // Exactly one 401 line: the wrong password must not be retried.
    EXPECT_EQ(log.count("TURN allocation on 127.0.0.1 failed: 401"), 1);
    EXPECT_EQ(log.count("STUN server"), 0) << "the Binding answer was taken, not timed out";
}

} // namespace
} // namespace quor::ice
