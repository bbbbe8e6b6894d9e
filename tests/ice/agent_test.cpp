// Two of our agents on the loopback interface of the test's private network namespace.
#include "agent_harness.h"
#include "ice/stun.h"
#include "quor-libjuice/conn.h"
#include "udp_nat.h"

#include <future>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <unistd.h>

namespace quor::ice {
namespace {

using test::AgentHarness;
using test::loopbackConfig;
using test::signalBothWays;

// Counts the receiver's messages before sending, so an earlier identical message cannot satisfy
// the wait. Fails at once if send reports a count other than the text length. Otherwise it waits,
// up to the harness default, until the newest received message equals the text.
bool exchangeData(AgentHarness& from, AgentHarness& to, const std::string& text) {
    const auto before = to.read([](const AgentHarness::Events& e) { return e.received.size(); });
    if (from.agent->send(reinterpret_cast<const uint8_t*>(text.data()), text.size()) !=
        static_cast<int>(text.size()))
        return false;
    return to.waitFor([&](const AgentHarness::Events& e) {
        return e.received.size() > before && e.received.back() == text;
    });
}

TEST(IceAgentLoopback, HostCandidatesConnectAndCarryDataBothWays) {
    {
        // Both harnesses live in an inner block, so both agents are destroyed before the registry
        // check after it.
        AgentHarness a(loopbackConfig(IceRole::Controlling));
        AgentHarness b(loopbackConfig(IceRole::Controlled));
        ASSERT_TRUE(a.agent && b.agent);
        signalBothWays(a, b);
        ASSERT_TRUE(a.agent->gather());
        // A second gather call on the same agent must return false.
        ASSERT_FALSE(a.agent->gather()) << "gathering starts once";
        ASSERT_TRUE(b.agent->gather());
        ASSERT_TRUE(a.waitFor([](const auto& e) { return e.gatheringDone; }));
        ASSERT_TRUE(b.waitFor([](const auto& e) { return e.gatheringDone; }));
        // Called only after both gathering-done callbacks, telling each side that no more remote
        // candidates will come.
        a.agent->setRemoteGatheringDone();
        b.agent->setRemoteGatheringDone();

        ASSERT_TRUE(a.waitState(IceState::Completed));
        ASSERT_TRUE(b.waitState(IceState::Completed));
        EXPECT_TRUE(a.everIn(IceState::Checking));
        EXPECT_EQ(a.agent->role(), IceRole::Controlling);
        EXPECT_EQ(b.agent->role(), IceRole::Controlled);

        // The loopback namespace offers ::1 and 127.0.0.1, both host candidates on the agent's port.
        const auto candidates = a.read([](const auto& e) { return e.candidates; });
        // Exactly two host candidates are expected, with IPv6 first and the higher priority.
        ASSERT_EQ(candidates.size(), 2U);
        EXPECT_EQ(juice::addrHostToString(candidates[0].address), "::1");
        EXPECT_EQ(juice::addrHostToString(candidates[1].address), "127.0.0.1");
        EXPECT_GT(candidates[0].priority, candidates[1].priority);

        const auto selected = a.agent->selectedPair();
        ASSERT_TRUE(selected);
        EXPECT_EQ(selected->local.type, CandidateType::Host);
        EXPECT_EQ(selected->remote.type, CandidateType::Host);
        // a's selected remote must be b's own port, and b's selected remote must be a's selected
        // local address, so both ends chose the same pair.
        EXPECT_EQ(juice::addrGetPort(reinterpret_cast<const sockaddr*>(&selected->remote.address.addr)),
                  b.agent->localPort());
        const auto selectedB = b.agent->selectedPair();
        ASSERT_TRUE(selectedB);
        EXPECT_TRUE(juice::addrIsEqual(selectedB->remote.address, selected->local.address));

        EXPECT_TRUE(exchangeData(a, b, "hello from a"));
        EXPECT_TRUE(exchangeData(b, a, "hello from b"));
        // A burst arrives complete and in order on an idle loopback.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(exchangeData(a, b, "n" + std::to_string(i)));
    }
    // Every agent gone: the poll thread is gone with them.
    EXPECT_FALSE(juice::conn_registry_exists(juice::ConcurrencyMode::Poll));
}

// Both agents start as controlling. They must end in different roles, and data must still flow
// both ways afterwards.
TEST(IceAgentLoopback, BothControllingSettleTheRoleConflict) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    AgentHarness b(loopbackConfig(IceRole::Controlling));
    signalBothWays(a, b);
    a.agent->gather();
    b.agent->gather();
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    EXPECT_NE(a.agent->role(), b.agent->role());
    EXPECT_TRUE(exchangeData(a, b, "after conflict"));
    EXPECT_TRUE(exchangeData(b, a, "reply"));
}

// The same conflict from the other side: both agents start controlled and must end in different
// roles.
TEST(IceAgentLoopback, BothControlledSettleTheRoleConflict) {
    AgentHarness a(loopbackConfig(IceRole::Controlled));
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    signalBothWays(a, b);
    a.agent->gather();
    b.agent->gather();
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    EXPECT_NE(a.agent->role(), b.agent->role());
}

TEST(IceAgentLoopback, WithheldCandidatesAreLearnedAsPeerReflexive) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    // Only b's candidates reach a; b learns a's address from a's checks.
    b.setForward([&a](const Candidate& c) { a.agent->addRemoteCandidate(c); });
    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
    b.agent->gather();
    a.agent->gather();
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    const auto selected = b.agent->selectedPair();
    ASSERT_TRUE(selected);
    // b never received a's candidates, so its selected remote must be peer reflexive.
    EXPECT_EQ(selected->remote.type, CandidateType::PeerReflexive);
    EXPECT_TRUE(exchangeData(b, a, "to a peer-reflexive address"));
}

TEST(IceAgentLoopback, RemoteHostNamesAreResolved) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    // b's IPv4 candidate reaches a under the name "localhost" (as a browser's mDNS name would).
    b.setForward([&a](const Candidate& c) {
        // Only the IPv4 candidate is forwarded, so the name must resolve to 127.0.0.1.
        if (c.address.addr.ss_family != AF_INET)
            return;
        Candidate named = c;
        named.hostname = "localhost";
        // The port comes from the real address, so only the host part is replaced by the name.
        named.hostnamePort = juice::addrGetPort(reinterpret_cast<const sockaddr*>(&c.address.addr));
        a.agent->addRemoteCandidate(named.toSdp());
    });
    // a's candidates are withheld, so every check starts at a, after the name is resolved.
    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
    b.agent->gather();
    a.agent->gather();
    // Only entering Completed matters here, not staying there.
    ASSERT_TRUE(a.waitReached(IceState::Completed));
    const auto selected = a.agent->selectedPair();
    ASSERT_TRUE(selected);
    EXPECT_EQ(juice::addrHostToString(selected->remote.address), "127.0.0.1");
    EXPECT_EQ(selected->remote.type, CandidateType::Host);
}

TEST(IceAgentLoopback, RemoteCandidatesAreCapped) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    int accepted = 0;
    for (int i = 0; i < 100; ++i) {
        const std::string host = "127.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 2);
        accepted +=
            a.agent->addRemoteCandidate("candidate:1 1 UDP 2122317823 " + host + " 9 typ host") ? 1 : 0;
    }
    EXPECT_EQ(accepted, static_cast<int>(kMaxRemoteCandidates));
    // A name would need a resolver thread: refused as well once the list is full.
    EXPECT_FALSE(a.agent->addRemoteCandidate("candidate:1 1 UDP 2122317823 peer.invalid 9 typ host"));
}

TEST(IceAgentLoopback, ChecksBeforeTheRemoteCredentialsAreAnsweredAndRepeatedLater) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    b.setForward([&a](const Candidate& c) { a.agent->addRemoteCandidate(c); });
    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->gather();
    a.agent->gather();
    // a's checks and its nomination succeed (b answers them with its own password) while b cannot check
    // back yet.
    ASSERT_TRUE(a.waitReached(IceState::Completed));
    // b has no remote credentials yet, so although it answered a's checks it has selected no pair
    // and is still New.
    EXPECT_FALSE(b.agent->selectedPair());
    EXPECT_EQ(b.agent->state(), IceState::New);
    // Once b has a's credentials it can check back, and both sides must settle in Completed.
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    EXPECT_TRUE(exchangeData(b, a, "late credentials"));
}

// Short timers so that losing consent shows within seconds. The loss test expects Disconnected
// within 5 s and then Failed.
IceConfig shortConsentConfig(IceRole role) {
    IceConfig config = loopbackConfig(role);
    config.timers.consentIntervalMs = 100;
    config.timers.checkRtoMs = 100;
    config.timers.disconnectedTimeoutMs = 600;
    config.timers.consentTimeoutMs = 2000;
    return config;
}

TEST(IceAgentLoopback, ConsentKeepsAnIdleLinkAndLosingThePeerDisconnectsThenFails) {
    AgentHarness a(shortConsentConfig(IceRole::Controlling));
    auto b = std::make_unique<AgentHarness>(shortConsentConfig(IceRole::Controlled));
    signalBothWays(a, *b);
    a.agent->gather();
    b->agent->gather();
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b->waitState(IceState::Completed));

    // Idle for longer than the consent timeout: consent checks keep the link up.
    EXPECT_FALSE(a.waitFor([](const auto& e) { return e.states.back() != IceState::Completed; },
                           std::chrono::milliseconds(3000)));

    // a's forward writes into b through a reference, so it is cleared before b is destroyed.
    a.setForward({});
    b.reset();
    ASSERT_TRUE(a.waitState(IceState::Disconnected, std::chrono::seconds(5)));
    ASSERT_TRUE(a.waitState(IceState::Failed, std::chrono::seconds(5)));
    // Once Failed, send refuses with -ENOTCONN.
    EXPECT_EQ(a.agent->send(reinterpret_cast<const uint8_t*>("x"), 1), -ENOTCONN);
}

TEST(IceAgentLoopback, LinkThatComesBackRecoversFromDisconnected) {
    IceConfig configA = shortConsentConfig(IceRole::Controlling);
    IceConfig configB = shortConsentConfig(IceRole::Controlled);
    // The consent timeout is raised to 10 s, so the outage below reaches Disconnected but never
    // Failed.
    configA.timers.consentTimeoutMs = configB.timers.consentTimeoutMs = 10000;
    AgentHarness a(configA);
    AgentHarness b(configB);
    b.agent->gather();
    ASSERT_TRUE(b.waitFor([](const auto& e) { return e.gatheringDone; }));
    // Everything between the two goes through a relay that the test can cut.
    juice::AddrRecord bAddress;
    ASSERT_TRUE(juice::addrFromNumeric("127.0.0.1", b.agent->localPort(), bAddress));
    test::UdpNat link(bAddress);
    // a gets only the relay's inside port as b's candidate, and no forwarding is set, so all
    // checks and data cross the link.
    a.agent->addRemoteCandidate("candidate:1 1 UDP 2122317823 127.0.0.1 " +
                                std::to_string(link.insidePort()) + " typ host");
    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
    a.agent->gather();
    ASSERT_TRUE(a.waitReached(IceState::Completed));
    ASSERT_TRUE(b.waitReached(IceState::Completed));

    // Blocking the relay cuts consent, so a must fall to Disconnected. After unblocking it must
    // return to Completed without ever passing through Failed.
    link.setBlocked(true);
    ASSERT_TRUE(a.waitState(IceState::Disconnected, std::chrono::seconds(5)));
    link.setBlocked(false);
    ASSERT_TRUE(a.waitState(IceState::Completed, std::chrono::seconds(5)));
    EXPECT_FALSE(a.everIn(IceState::Failed));
    EXPECT_TRUE(exchangeData(a, b, "after the outage"));
}

TEST(IceAgentLoopback, RestartWithNewCredentialsConnectsAgain) {
    AgentHarness a(loopbackConfig(IceRole::Controlling));
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    signalBothWays(a, b);
    a.agent->gather();
    b.agent->gather();
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    const std::string oldUfrag = a.agent->localUfrag();

    // Forwarding is cleared; after the restart, candidates are handed over by hand only once the
    // new credentials are set.
    a.setForward({});
    b.setForward({});
    a.agent->restart();
    // a draws fresh credentials, while b is given the ufrag and password passed here.
    b.agent->restart("newufrag", "a-new-password-of-length-24");
    EXPECT_NE(a.agent->localUfrag(), oldUfrag);
    EXPECT_EQ(b.agent->localUfrag(), "newufrag");
    // The restart drops to New and clears the selected pair at once, and it also reports New
    // through the callback.
    EXPECT_EQ(a.agent->state(), IceState::New);
    EXPECT_FALSE(a.agent->selectedPair());
    ASSERT_TRUE(a.waitState(IceState::New));
    ASSERT_TRUE(b.waitState(IceState::New));

    a.agent->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a.agent->localUfrag(), a.agent->localPassword());
    for (const Candidate& c : b.agent->localCandidates())
        a.agent->addRemoteCandidate(c);
    for (const Candidate& c : a.agent->localCandidates())
        b.agent->addRemoteCandidate(c);
    ASSERT_TRUE(a.waitState(IceState::Completed));
    ASSERT_TRUE(b.waitState(IceState::Completed));
    EXPECT_TRUE(exchangeData(a, b, "after restart"));
}

// Binding requests built by hand, sent to an agent from a plain socket.
class CraftedChecks : public ::testing::Test {
protected:
    // A controlled agent, already gathered, plus a plain UDP socket on a system-chosen loopback
    // port. Hand-built requests go from that socket to the agent's IPv4 address.
    void SetUp() override {
        agent = std::make_unique<AgentHarness>(loopbackConfig(IceRole::Controlled));
        agent->agent->gather();
        ASSERT_TRUE(agent->waitFor([](const auto& e) { return e.gatheringDone; }));
        ASSERT_TRUE(juice::addrFromNumeric("127.0.0.1", agent->agent->localPort(), target));
        sock = juice::udp_create_socket({"127.0.0.1", 0, 0});
    }
    void TearDown() override { close(sock); }

    // A check as a controlling peer would send it. Each test chooses the key and the fingerprint
    // when serializing.
    StunMessage request(const std::string& username) const {
        StunMessage m;
        m.transactionId = newTransactionId();
        m.username = username;
        m.priority = candidatePriority(CandidateType::PeerReflexive, 1);
        m.iceControlling = 1;
        return m;
    }

    void send(const std::vector<uint8_t>& bytes) const {
        juice::udp_sendto(sock, reinterpret_cast<const char*>(bytes.data()), bytes.size(), &target);
    }

    // The agent's answer, or nothing within the time.
    std::optional<std::vector<uint8_t>> answer(int timeoutMs = 3000) const {
        // Waits for one datagram. Any poll result other than 1, whether a timeout or an error,
        // counts as no answer.
        pollfd pfd{sock, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) != 1)
            return std::nullopt;
        std::vector<uint8_t> buffer(2048);
        juice::AddrRecord source;
        const int n =
            juice::udp_recvfrom(sock, reinterpret_cast<char*>(buffer.data()), buffer.size(), &source);
        if (n < 0)
            return std::nullopt;
        buffer.resize(static_cast<std::size_t>(n));
        return buffer;
    }

    std::unique_ptr<AgentHarness> agent;
    juice::AddrRecord target;
    juice::Socket sock = juice::kInvalidSocket;
};

// A check signed with the agent's password must get a success response with the same transaction
// id, the same key and a fingerprint. Its mapped address must carry the sending socket's port.
TEST_F(CraftedChecks, ValidCheckIsAnsweredWithTheMappedAddressAndIntegrity) {
    const std::string ufrag = agent->agent->localUfrag();
    const auto key = shortTermKey(agent->agent->localPassword());
    const StunMessage check = request(ufrag + ":peer");
    send(serializeStun(check, key, true));
    const auto reply = answer();
    ASSERT_TRUE(reply);
    const auto parsed = parseStun(reply->data(), reply->size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageClass, StunClass::SuccessResponse);
    EXPECT_EQ(parsed->transactionId, check.transactionId);
    EXPECT_TRUE(parsed->hasFingerprint);
    EXPECT_TRUE(verifyStunIntegrity(reply->data(), reply->size(), *parsed, key));
    ASSERT_TRUE(parsed->mappedAddress);
    EXPECT_EQ(juice::addrGetPort(reinterpret_cast<const sockaddr*>(&parsed->mappedAddress->addr)),
              juice::udp_get_port(sock));
}

TEST_F(CraftedChecks, UnknownComprehensionRequiredAttributeGets420) {
    const auto key = shortTermKey(agent->agent->localPassword());
    // A request with attribute 0x7F01 ahead of MESSAGE-INTEGRITY, which is computed here over all of it.
    StunMessage check = request(agent->agent->localUfrag() + ":peer");
    // Serialized without a key or fingerprint; the extra attribute is then appended with length 4
    // and four value bytes.
    std::vector<uint8_t> bytes = serializeStun(check, {}, false);
    for (const uint8_t b : {0x7F, 0x01, 0x00, 0x04, 0x01, 0x02, 0x03, 0x04})
        bytes.push_back(b);
    const std::size_t withAttribute = bytes.size();
    // The low byte of the header length must already count the MESSAGE-INTEGRITY attribute that
    // follows (4 header bytes plus 20 HMAC bytes), because the HMAC covers the header as sent.
    // Only byte 3 is written, so the body has to stay under 256 bytes.
    bytes[3] = static_cast<uint8_t>(withAttribute - kStunHeaderSize + 24);
    const std::vector<uint8_t> mac = [&] {
        std::vector<uint8_t> covered = bytes;
        unsigned int length = 0;
        std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
        HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), covered.data(), covered.size(), out.data(),
             &length);
        out.resize(length);
        return out;
    }();
    // MESSAGE-INTEGRITY attribute header: type 0x0008, length 20, followed by the SHA-1 HMAC.
    for (const uint8_t b : {0x00, 0x08, 0x00, 0x14})
        bytes.push_back(b);
    bytes.insert(bytes.end(), mac.begin(), mac.end());
    send(bytes);
    const auto reply = answer();
    ASSERT_TRUE(reply);
    const auto parsed = parseStun(reply->data(), reply->size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->messageClass, StunClass::ErrorResponse);
    EXPECT_EQ(parsed->errorCode, 420);
    // The 420 error must list exactly the attribute it did not understand.
    EXPECT_EQ(parsed->unknownAttributes, std::vector<uint16_t>{0x7F01});
}

TEST_F(CraftedChecks, ChecksThatDoNotProveTheCredentialsAreIgnored) {
    const std::string ufrag = agent->agent->localUfrag();
    const auto key = shortTermKey(agent->agent->localPassword());
    // Four checks, none answered within 500 ms: a wrong key, a foreign ufrag, no integrity, and a
    // message with its last 4 bytes cut off.
    send(serializeStun(request(ufrag + ":peer"), shortTermKey("not-the-password"), true));
    send(serializeStun(request("someoneelse:peer"), key, true));
    send(serializeStun(request(ufrag + ":peer"), {}, true));
    std::vector<uint8_t> truncated = serializeStun(request(ufrag + ":peer"), key, true);
    truncated.resize(truncated.size() - 4);
    send(truncated);
    EXPECT_FALSE(answer(500));
    // The agent is still healthy: a proper check is answered.
    send(serializeStun(request(ufrag + ":peer"), key, true));
    EXPECT_TRUE(answer());
}

// Destroying the agent inside its own state callback must return. The promise is set only after
// reset has come back.
TEST(IceAgentLoopback, AgentMayBeDestroyedFromItsOwnCallback) {
    AgentHarness b(loopbackConfig(IceRole::Controlled));
    b.agent->gather();
    ASSERT_TRUE(b.waitFor([](const auto& e) { return e.gatheringDone; }));

    std::unique_ptr<IceAgent> a;
    std::promise<void> destroyed;
    IceConfig config = loopbackConfig(IceRole::Controlling);
    // No harness owns a, so its candidates go straight to b from the raw callback.
    config.callbacks.onCandidate = [&b](const Candidate& c) { b.agent->addRemoteCandidate(c); };
    config.callbacks.onStateChanged = [&](IceState state) {
        if (state == IceState::Completed) {
            a.reset();
            destroyed.set_value();
        }
    };
    a = IceAgent::create(config);
    ASSERT_TRUE(a);
    for (const Candidate& c : b.agent->localCandidates())
        a->addRemoteCandidate(c);
    a->setRemoteCredentials(b.agent->localUfrag(), b.agent->localPassword());
    b.agent->setRemoteCredentials(a->localUfrag(), a->localPassword());
    a->gather();
    EXPECT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(15)), std::future_status::ready);
}

// The single UDP candidate points at port 9 with nothing listening, while the TCP candidate and
// the garbage line are refused. With both sides done gathering and every check timing out, the
// agent must pass through Checking and end in Failed.
TEST(IceAgentLoopback, NoUsablePairFailsOnceBothSidesAreDone) {
    AgentHarness a(shortConsentConfig(IceRole::Controlling));
    a.agent->gather();
    ASSERT_TRUE(a.waitFor([](const auto& e) { return e.gatheringDone; }));
    // Arbitrary remote credentials; no peer will ever answer with them.
    a.agent->setRemoteCredentials("abcd", "0123456789012345678901");
    // A port nobody listens on: every check times out.
    ASSERT_TRUE(a.agent->addRemoteCandidate("candidate:1 1 UDP 2122317823 127.0.0.1 9 typ host"));
    EXPECT_FALSE(
        a.agent->addRemoteCandidate("candidate:2 1 TCP 2122317823 127.0.0.1 9 typ host tcptype active"));
    EXPECT_FALSE(a.agent->addRemoteCandidate("not a candidate"));
    a.agent->setRemoteGatheringDone();
    ASSERT_TRUE(a.waitState(IceState::Failed, std::chrono::seconds(20)));
    EXPECT_TRUE(a.everIn(IceState::Checking));
}

} // namespace
} // namespace quor::ice
