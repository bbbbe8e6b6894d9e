// Our agent against python3-aioice, inside the test's private network namespace. aioice never gathers
// loopback addresses, so the namespace gets a veth pair with 10.77.0.1 and 10.77.0.2.
#include "agent_harness.h"
#include "child_process.h"

#include <cstdlib>
#include <gtest/gtest.h>

namespace quor::ice {
namespace {

using test::AgentHarness;
using test::ChildProcess;

// Aggregate that each test fills positionally, as in {IceRole::Controlling, false, false, false},
// so the field order must match those braced lists; connect() itself reads only
// withholdOurCandidates and lateCredentials.
struct Scenario {
    IceRole ourRole = IceRole::Controlling;
    bool aioiceControlling = false;
    bool withholdOurCandidates = false; // aioice learns us from our checks only
    bool lateCredentials = false;       // our agent learns aioice's credentials after aioice connected
};

class AioiceInterop : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The shell chain stops at its first failing
    // command, and any nonzero status fails the setup, for example when qv0 already exists in the
    // namespace.
    static void SetUpTestSuite() {
        ASSERT_EQ(
            std::system("ip link add qv0 type veth peer name qv1 && ip addr add 10.77.0.1/24 dev qv0 && "
                        "ip addr add 10.77.0.2/24 dev qv1 && ip link set qv0 up && ip link set qv1 up"),
            0);
    }

    // The peer script's path is built from the QUOR_TEST_SOURCE_DIR environment variable, so that
    // variable has to be set when the tests run.
    static std::string script() {
        return std::string(std::getenv("QUOR_TEST_SOURCE_DIR")) + "/tests/ice/aioice_peer.py";
    }

    // Timers are shortened so that the tests finish quickly. The idle test depends on
    // consentTimeoutMs (3000) being under its 4000 ms wait, and on disconnectedTimeoutMs (1000)
    // and consentTimeoutMs both being under its 5 s state waits.
    static IceConfig config(IceRole role) {
        IceConfig c;
        c.role = role;
        c.timers.nominationDelayMs = 100;
        c.timers.consentIntervalMs = 200;
        c.timers.checkRtoMs = 200;
        c.timers.disconnectedTimeoutMs = 1000;
        c.timers.consentTimeoutMs = 3000;
        return c;
    }

    // Runs the scenario up to connected agents with data seen in both directions.
    void connect(const Scenario& s, AgentHarness& ours, ChildProcess& peer) {
        // started() only shows that fork succeeded. If exec fails, the child exits with status 127
        // and the readUntil below returns nothing.
        ASSERT_TRUE(peer.started());
        std::vector<std::string> lines;
        // The script prints its ufrag, pwd and cand lines before "gathered". All of them, the
        // terminating line included, are collected in lines.
        ASSERT_TRUE(peer.readUntil("gathered", &lines));
        std::string ufrag;
        std::string pwd;
        std::vector<std::string> candidates;
        for (const std::string& line : lines) {
            // rfind(prefix, 0) == 0 is a starts-with test. Each substr length (6, 4, 5) equals the
            // length of its prefix with the trailing space.
            if (line.rfind("ufrag ", 0) == 0)
                ufrag = line.substr(6);
            else if (line.rfind("pwd ", 0) == 0)
                pwd = line.substr(4);
            else if (line.rfind("cand ", 0) == 0)
                candidates.push_back(line.substr(5));
        }
        // At least one remote candidate is needed, or no pair could ever be formed.
        ASSERT_FALSE(candidates.empty());

        ASSERT_TRUE(ours.agent->gather());
        // Waiting for gatheringDone guarantees that localCandidates() is complete before it is
        // sent to the script.
        ASSERT_TRUE(ours.waitFor([](const auto& e) { return e.gatheringDone; }));
        peer.writeLine("ufrag " + ours.agent->localUfrag());
        peer.writeLine("pwd " + ours.agent->localPassword());
        // When candidates are withheld, neither the cand lines nor "end" are written. aioice then
        // learns our address only from the checks it receives.
        if (!s.withholdOurCandidates) {
            for (const Candidate& c : ours.agent->localCandidates())
                peer.writeLine("cand " + c.toSdp().substr(10)); // aioice takes the form without "candidate:"
            peer.writeLine("end");
        }
        // With lateCredentials, our agent gets aioice's ufrag and pwd only after aioice reports
        // connected, at the check further down.
        if (!s.lateCredentials)
            ours.agent->setRemoteCredentials(ufrag, pwd);
        for (const std::string& c : candidates)
            ASSERT_TRUE(ours.agent->addRemoteCandidate(c));
        // Marked only after every remote candidate has been added, so the agent knows it will
        // receive no more.
        ours.agent->setRemoteGatheringDone();
        // Releases the script to start its checks. The "go-after-early-check" variant is sent when
        // the script holds none of our candidates.
        peer.writeLine(s.withholdOurCandidates ? "go-after-early-check" : "go");

        std::vector<std::string> seen;
        // On failure, every line the script printed is shown.
        ASSERT_TRUE(peer.readUntil("connected", &seen)) << ::testing::PrintToString(seen);
        if (s.lateCredentials) {
            // Without aioice's password, our agent cannot have selected a pair yet. Supplying the
            // credentials on the next line is what lets it reach Completed.
            EXPECT_FALSE(ours.agent->selectedPair()) << "nothing selected without the peer's password";
            ours.agent->setRemoteCredentials(ufrag, pwd);
        }
        ASSERT_TRUE(ours.waitReached(IceState::Completed));

        // The script sends "hello from aioice" once it has connected, so data has flowed from
        // aioice to us.
        ASSERT_TRUE(ours.waitFor([](const auto& e) {
            return std::find(e.received.begin(), e.received.end(), "hello from aioice") != e.received.end();
        }));
        const std::string ping = "ping from our agent";
        // send() returns the number of bytes sent, and the whole payload must go out in one call.
        ASSERT_EQ(ours.agent->send(reinterpret_cast<const uint8_t*>(ping.data()), ping.size()),
                  static_cast<int>(ping.size()));
        // The script logs "recv " plus the payload, then echoes it back with an "echo:" prefix,
        // which the next wait looks for.
        ASSERT_TRUE(peer.readUntil("recv " + ping));
        ASSERT_TRUE(ours.waitFor([&](const auto& e) {
            return std::find(e.received.begin(), e.received.end(), "echo:" + ping) != e.received.end();
        }));
    }
};

TEST_F(AioiceInterop, OurAgentControlling) {
    AgentHarness ours(config(IceRole::Controlling));
    ChildProcess peer({"/usr/bin/python3", script(), "controlled"});
    // Our agent is controlling and the script, started with "controlled", is controlled.
    connect({IceRole::Controlling, false, false, false}, ours, peer);
    const auto selected = ours.agent->selectedPair();
    ASSERT_TRUE(selected);
    // Because aioice never gathers loopback addresses, the selected remote must be a host
    // candidate on the 10.77.0.x veth subnet.
    EXPECT_EQ(selected->remote.type, CandidateType::Host);
    EXPECT_EQ(juice::addrHostToString(selected->remote.address).rfind("10.77.0.", 0), 0U);
}

TEST_F(AioiceInterop, OurAgentControlled) {
    AgentHarness ours(config(IceRole::Controlled));
    ChildProcess peer({"/usr/bin/python3", script(), "controlling"});
    connect({IceRole::Controlled, true, false, false}, ours, peer);
    EXPECT_EQ(ours.agent->role(), IceRole::Controlled);
}

// Both sides start controlling, so connecting at all shows that the role conflict was settled.
TEST_F(AioiceInterop, BothControllingResolveTheConflict) {
    AgentHarness ours(config(IceRole::Controlling));
    ChildProcess peer({"/usr/bin/python3", script(), "controlling"});
    connect({IceRole::Controlling, true, false, false}, ours, peer);
}

TEST_F(AioiceInterop, WithheldCandidatesStillConnectThroughPeerReflexive) {
    AgentHarness ours(config(IceRole::Controlled));
    ChildProcess peer({"/usr/bin/python3", script(), "controlling"});
    connect({IceRole::Controlled, true, true, false}, ours, peer);
}

TEST_F(AioiceInterop, LateRemoteCredentials) {
    AgentHarness ours(config(IceRole::Controlled));
    ChildProcess peer({"/usr/bin/python3", script(), "controlling"});
    connect({IceRole::Controlled, true, false, true}, ours, peer);
}

// The peer lives in an inner scope, so its destructor kills and reaps the script at the closing
// brace, before the state waits below.
TEST_F(AioiceInterop, IdleLinkStaysUpAndAStoppedPeerDisconnectsThenFails) {
    AgentHarness ours(config(IceRole::Controlling));
    {
        ChildProcess peer({"/usr/bin/python3", script(), "controlled"});
        connect({IceRole::Controlling, false, false, false}, ours, peer);
        // Idle for longer than the consent timeout: aioice answers every consent check.
        EXPECT_FALSE(ours.waitFor([](const auto& e) { return e.states.back() != IceState::Completed; },
                                  std::chrono::milliseconds(4000)));
        // Asks the script to stop. Leaving the scope then SIGKILLs it in any case.
        peer.writeLine("quit");
    }
    // With no peer left to answer consent checks, the agent must pass through Disconnected and
    // then reach Failed, each within 5 s.
    ASSERT_TRUE(ours.waitState(IceState::Disconnected, std::chrono::seconds(5)));
    ASSERT_TRUE(ours.waitState(IceState::Failed, std::chrono::seconds(5)));
}

} // namespace
} // namespace quor::ice
