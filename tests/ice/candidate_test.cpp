// Candidate priorities, pair priorities and the SDP attribute form.
#include "ice/candidate.h"
#include "ice/candidate_pair.h"
#include "ice/checklist.h"

#include <gtest/gtest.h>

namespace quor::ice {
namespace {

// The formula is (2^24)*type preference + (2^8)*local preference + (256 - component). Component 1
// always adds 255.
TEST(CandidatePriority, FollowsTheFormulaOfRfc8445) {
    // (2^24)*126 + (2^8)*65535 + (256 - 1)
    EXPECT_EQ(candidatePriority(CandidateType::Host, 65535), 2130706431U);
    // Server reflexive uses type preference 100: 100<<24 (1677721600) + 65535<<8 (16776960) + 255
    // = 1694498815.
    EXPECT_EQ(candidatePriority(CandidateType::ServerReflexive, 65535), 1694498815U);
    // Peer reflexive has type preference 110 and local preference 0, leaving only the type term
    // and 255.
    EXPECT_EQ(candidatePriority(CandidateType::PeerReflexive, 0), (110U << 24) + 255U);
    // Relayed has type preference 0, so only local preference 10 shifted by 8, plus 255, remains.
    EXPECT_EQ(candidatePriority(CandidateType::Relayed, 10), (10U << 8) + 255U);
    // The type term dominates: host at local preference 0 (126<<24 + 255) still outranks peer
    // reflexive at its maximum local preference.
    EXPECT_GT(candidatePriority(CandidateType::Host, 0),
              candidatePriority(CandidateType::PeerReflexive, 65535));
}

// The first argument is the controlling side's priority: 2^32*min + 2*max, plus 1 when the first
// exceeds the second.
TEST(CandidatePriority, PairPriorityOrdersByTheLowerThenTheHigherAndBreaksTiesByRole) {
    EXPECT_EQ(pairPriority(10, 20), (10ULL << 32) + 40ULL);
    // Same two priorities swapped: the first (20) now exceeds the second (10), so 1 is added to
    // 10<<32 + 40.
    EXPECT_EQ(pairPriority(20, 10), (10ULL << 32) + 40ULL + 1);
    EXPECT_EQ(pairPriority(0xFFFFFFFF, 0xFFFFFFFF), (0xFFFFFFFFULL << 32) + 2 * 0xFFFFFFFFULL);
}

TEST(CheckList, TriggeredChecksComeFirstOnceEachThenPriorityOrder) {
    CheckList list;
    // The third argument is the local candidate's priority and the fourth the remote one's, as the
    // recomputation after setRole shows. add returns an optional index into the list.
    const auto low = list.add(0, 0, 100, 100, IceRole::Controlling);
    const auto high = list.add(1, 0, 300, 100, IceRole::Controlling);
    const auto mid = list.add(2, 0, 200, 100, IceRole::Controlling);
    ASSERT_TRUE(low && high && mid);
    // Adding an existing pair returns that pair's index instead of adding a duplicate entry.
    EXPECT_EQ(list.add(1, 0, 300, 100, IceRole::Controlling), high) << "an existing pair is not added twice";

    // Triggering low twice still queues it only once.
    list.trigger(*low);
    list.trigger(*low);
    // With true, mid goes ahead of low in the triggered queue.
    list.trigger(*mid, true);
    EXPECT_EQ(list.nextToCheck(), mid);
    EXPECT_EQ(list.nextToCheck(), low);
    // Once the triggered queue is empty, the highest-priority pair (300) comes next. nextToCheck
    // alone does not mark pairs as checked.
    EXPECT_EQ(list.nextToCheck(), high) << "the queue held each pair once";
    // Giving high a transaction id marks a check in flight, so selection skips it and falls to mid
    // (200).
    list[*high].transaction = TransactionId{};
    EXPECT_EQ(list.nextToCheck(), mid) << "a pair with a check in flight is skipped";

    list[*low].state = PairState::Succeeded;
    EXPECT_EQ(list.bestSucceeded(), low);
    // high and mid outrank the succeeded low pair and are still neither succeeded nor failed.
    EXPECT_TRUE(list.hasBetterPending(*low));
    EXPECT_FALSE(list.allFailed());

    // Pair priorities follow the controlling side's candidate (RFC 8445 section 6.1.2.3).
    const uint64_t before = list[*high].priority;
    // Under the controlled role, the remote priority (100) becomes the controlling one. The pair
    // becomes pairPriority(100, 300) = 100<<32 + 600, one less than the earlier 100<<32 + 600 + 1.
    list.setRole(IceRole::Controlled);
    EXPECT_EQ(list[*high].priority, pairPriority(100, 300));
    EXPECT_NE(list[*high].priority, before);

    // An empty list counts as all failed and has no pair to check.
    CheckList empty;
    EXPECT_TRUE(empty.allFailed()) << "no pair left to succeed";
    EXPECT_FALSE(empty.nextToCheck());
}

TEST(CandidateSdp, ParsesTheAttributeForms) {
    struct Case {
        const char* text;
        CandidateType type;
        const char* address;
        bool related;
    };
    // Shows the "candidate:" prefix, the "a=candidate:" prefix with a trailing "generation 0"
    // extension, and the bare form with no prefix. IPv6 addresses print in brackets, and
    // raddr/rport fill related.
    const Case cases[] = {
        {"candidate:1 1 UDP 2122317823 192.0.2.1 5000 typ host", CandidateType::Host, "192.0.2.1:5000",
         false},
        {"a=candidate:1 1 udp 2122317823 2001:db8::1 5000 typ host generation 0", CandidateType::Host,
         "[2001:db8::1]:5000", false},
        {"1 1 UDP 1694498815 198.51.100.7 40000 typ srflx raddr 10.0.0.2 rport 5000",
         CandidateType::ServerReflexive, "198.51.100.7:40000", true},
        {"candidate:7 1 UDP 16777215 203.0.113.9 3479 typ relay raddr 198.51.100.7 rport 40000",
         CandidateType::Relayed, "203.0.113.9:3479", true},
        {"candidate:3 1 UDP 1845501695 10.0.0.9 6000 typ prflx", CandidateType::PeerReflexive,
         "10.0.0.9:6000", false},
    };
    for (const Case& c : cases) {
        const auto parsed = Candidate::fromSdp(c.text);
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->type, c.type) << c.text;
        EXPECT_EQ(juice::addrToString(parsed->address), c.address) << c.text;
        EXPECT_EQ(parsed->related.has_value(), c.related) << c.text;
        // Our own form parses back to the same candidate.
        const auto again = Candidate::fromSdp(parsed->toSdp());
        ASSERT_TRUE(again) << parsed->toSdp();
        EXPECT_EQ(again->priority, parsed->priority);
        EXPECT_EQ(again->foundation, parsed->foundation);
        EXPECT_TRUE(juice::addrIsEqual(again->address, parsed->address));
    }
}

// A .local name is stored as hostname with its port and no address. needsResolution() reports
// this, and toSdp() writes the name back out.
TEST(CandidateSdp, KeepsHostNamesForLaterResolution) {
    const auto parsed =
        Candidate::fromSdp("candidate:1 1 UDP 2122317823 f3a1c2d4-0000-4e5f.local 5000 typ host");
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->needsResolution());
    EXPECT_EQ(parsed->hostname, "f3a1c2d4-0000-4e5f.local");
    EXPECT_EQ(parsed->hostnamePort, 5000);
    EXPECT_NE(parsed->toSdp().find("f3a1c2d4-0000-4e5f.local 5000"), std::string::npos);
}

// Refused, in order: empty text, prefix only, TCP transport, port above 65535, priority beyond 32
// bits, component 0, unknown type, missing "typ" keyword, and negative priority.
TEST(CandidateSdp, RefusesWhatItCannotUse) {
    for (const char* text : {
             "",
             "candidate:",
             "candidate:1 1 TCP 2122317823 192.0.2.1 9 typ host tcptype active",
             "candidate:1 1 UDP 2122317823 192.0.2.1 70000 typ host",
             "candidate:1 1 UDP 99999999999 192.0.2.1 5000 typ host",
             "candidate:1 0 UDP 2122317823 192.0.2.1 5000 typ host",
             "candidate:1 1 UDP 2122317823 192.0.2.1 5000 typ weird",
             "candidate:1 1 UDP 2122317823 192.0.2.1 5000 host",
             "candidate:1 1 UDP -5 192.0.2.1 5000 typ host",
         })
        EXPECT_FALSE(Candidate::fromSdp(text)) << text;
}

} // namespace
} // namespace quor::ice
