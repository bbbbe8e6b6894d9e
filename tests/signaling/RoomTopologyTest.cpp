// The local topology model: revision rules, the checks on a new parent edge, cycles and detaching.
#include "signaling/RoomTopology.h"

#include <gtest/gtest.h>
#include <vector>

namespace quor {
namespace {

TopologyNode host() {
    return TopologyNode{0, QStringLiteral("host"), {}, 0, true};
}
TopologyNode viewer(quint64 id, std::optional<quint64> parent = {}, std::optional<int> depth = {}) {
    return TopologyNode{id, QStringLiteral("v%1").arg(id), parent, depth, false};
}
std::vector<quint64> ids(const RoomTopology& topology) {
    std::vector<quint64> out;
    for (const TopologyNode& node : topology.sortedNodes())
        out.push_back(node.nodeId);
    return out;
}

// Host 0; relay 1 under the Host; 2 under 1; 3 without parent.
RoomTopology smallTree(quint64 revision = 10) {
    RoomTopology topology;
    topology.applySnapshot(revision, {host(), viewer(1, 0, 1), viewer(2, 1, 2), viewer(3)});
    return topology;
}

TEST(RoomTopology, SnapshotRevisionRule) {
    RoomTopology topology;
    EXPECT_TRUE(topology.applySnapshot(0, {host()})); // a new model takes any revision, 0 included
    EXPECT_TRUE(topology.applySnapshot(5, {host(), viewer(7), viewer(7, 0, 1)}));
    EXPECT_EQ(topology.revision(), 5u);
    EXPECT_EQ(ids(topology), (std::vector<quint64>{0, 7}));
    EXPECT_EQ(topology.sortedNodes()[1].parentNodeId, 0u); // the later record with the same id wins

    EXPECT_TRUE(topology.applySnapshot(5, {viewer(3)})); // an equal revision replaces the table again
    EXPECT_EQ(ids(topology), (std::vector<quint64>{3}));
    EXPECT_FALSE(topology.applySnapshot(4, {host()}));
    EXPECT_EQ(ids(topology), (std::vector<quint64>{3}));
    EXPECT_EQ(topology.revision(), 5u);

    topology.clear();
    EXPECT_EQ(topology.revision(), 0u);
    EXPECT_TRUE(topology.sortedNodes().isEmpty());
    EXPECT_TRUE(topology.applySnapshot(0, {viewer(7), host(), viewer(3)}));
    EXPECT_EQ(ids(topology), (std::vector<quint64>{0, 3, 7}));
}

TEST(RoomTopology, RevisionsAreComparedUnsigned) {
    RoomTopology topology;
    const quint64 top = 9223372036854775807ull;
    EXPECT_TRUE(topology.applySnapshot(top - 1, {host()}));
    EXPECT_TRUE(topology.applyNodeJoined(top, viewer(4)));
    EXPECT_EQ(topology.revision(), top);
    EXPECT_FALSE(topology.applyNodeJoined(1, viewer(5)));
}

TEST(RoomTopology, NodeJoinedNeedsAStrictlyNewerRevision) {
    RoomTopology topology = smallTree();
    EXPECT_FALSE(topology.applyNodeJoined(10, viewer(9)));
    EXPECT_EQ(ids(topology), (std::vector<quint64>{0, 1, 2, 3}));
    EXPECT_TRUE(topology.applyNodeJoined(11, viewer(9)));
    // A node that joins again replaces its whole record, parent included.
    EXPECT_TRUE(topology.applyNodeJoined(12, viewer(2)));
    EXPECT_FALSE(topology.sortedNodes()[2].parentNodeId);
    EXPECT_EQ(topology.revision(), 12u);
}

TEST(RoomTopology, NodeLeftDetachesChildren) {
    RoomTopology topology = smallTree();
    ASSERT_TRUE(topology.applyNodeJoined(11, TopologyNode{4, QStringLiteral("v4"), 1u, 2, true}));
    EXPECT_FALSE(topology.applyNodeLeft(11, 1));
    EXPECT_TRUE(topology.applyNodeLeft(12, 1));
    EXPECT_EQ(ids(topology), (std::vector<quint64>{0, 2, 3, 4}));
    for (const TopologyNode& node : topology.sortedNodes()) {
        if (node.nodeId == 2 || node.nodeId == 4) {
            SCOPED_TRACE(node.nodeId);
            EXPECT_FALSE(node.parentNodeId);
            EXPECT_FALSE(node.depth);
            EXPECT_FALSE(node.relayReady);
            EXPECT_EQ(node.displayName, QStringLiteral("v%1").arg(node.nodeId));
        }
    }

    // An unknown id still moves the revision and still clears links to it.
    RoomTopology orphaned;
    orphaned.applySnapshot(1, {host(), viewer(5, 8, 2)});
    EXPECT_TRUE(orphaned.applyNodeLeft(2, 8));
    EXPECT_EQ(orphaned.revision(), 2u);
    EXPECT_FALSE(orphaned.sortedNodes()[1].parentNodeId);
}

TEST(RoomTopology, ParentEdgeChecks) {
    struct Case {
        const char* name;
        quint64 revision;
        quint64 child;
        quint64 parent;
        bool applied;
        std::optional<int> depth; // the child's depth afterwards
    };
    const Case cases[] = {
        {"under the Host", 11, 3, 0, true, 1},
        {"under a depth-1 relay", 11, 3, 1, true, 2},
        {"re-parent under the Host", 11, 2, 0, true, 1},
        {"stale revision", 10, 3, 0, false, {}},
        {"older revision", 9, 3, 0, false, {}},
        {"child is the Host", 11, 0, 1, false, {}},
        {"child is its own parent", 11, 3, 3, false, {}},
        {"child unknown", 11, 42, 0, false, {}},
        {"parent unknown", 11, 3, 42, false, {}},
        {"parent at depth 2", 11, 3, 2, false, {}},
        {"parent without depth", 11, 1, 3, false, 1},
        {"parent at depth 2 that hangs under the child", 11, 1, 2, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RoomTopology topology = smallTree();
        const std::vector<quint64> before = ids(topology);
        EXPECT_EQ(topology.applyParentEdge(c.revision, c.child, c.parent), c.applied);
        EXPECT_EQ(topology.revision(), c.applied ? c.revision : 10u);
        EXPECT_EQ(ids(topology), before);
        for (const TopologyNode& node : topology.sortedNodes()) {
            if (node.nodeId != c.child)
                continue;
            if (c.applied) {
                EXPECT_EQ(node.parentNodeId, c.parent);
                EXPECT_EQ(node.displayName, QStringLiteral("v%1").arg(c.child)); // name and readiness stay
            }
            if (c.depth || c.applied) {
                EXPECT_EQ(node.depth, c.depth);
            }
        }
    }
}

TEST(RoomTopology, EdgeThatWouldCloseALoopIsRefused) {
    // The server's records say 5 hangs under 3 at depth 1; hanging 3 under 5 passes the depth check and
    // must still be refused, directly and through a grandparent.
    RoomTopology topology;
    topology.applySnapshot(1, {host(), viewer(3, 0, 1), viewer(5, 3, 1), viewer(6, 5, 1)});
    EXPECT_FALSE(topology.applyParentEdge(2, 3, 5));
    EXPECT_FALSE(topology.applyParentEdge(2, 3, 6));
    EXPECT_EQ(topology.revision(), 1u);
    EXPECT_EQ(topology.sortedNodes()[1].parentNodeId, 0u);
    EXPECT_TRUE(topology.applyParentEdge(2, 6, 3)); // the same depth check alone lets this through
}

TEST(RoomTopology, HostDepthIsNotConsultedForAnEdgeUnderTheHost) {
    RoomTopology topology;
    topology.applySnapshot(1, {TopologyNode{0, {}, {}, {}, false}, viewer(4)});
    EXPECT_TRUE(topology.applyParentEdge(2, 4, 0));
    EXPECT_EQ(topology.sortedNodes()[1].depth, 1);
}

TEST(RoomTopology, NegativeParentDepthIsRefused) {
    RoomTopology topology;
    topology.applySnapshot(1, {host(), viewer(1, 0, -1), viewer(2)});
    EXPECT_FALSE(topology.applyParentEdge(2, 2, 1));
    EXPECT_EQ(topology.revision(), 1u);
}

TEST(RoomTopology, CycleWalk) {
    RoomTopology topology;
    // 5 -> 6 -> 7 -> 8 -> 9 (each the parent of the previous one); 20 <-> 21 loop on each other.
    topology.applySnapshot(1, {viewer(5, 6, 2), viewer(6, 7, 2), viewer(7, 8, 2), viewer(8, 9, 2), viewer(9),
                               viewer(20, 21, 1), viewer(21, 20, 1)});
    struct Case {
        quint64 start;
        quint64 child;
        bool cycle;
    };
    const Case cases[] = {
        {4, 4, true},                    // start equals child, even when unknown
        {5, 6, true},    {5, 8, true},   // within four visits
        {5, 9, false},                   // the fifth node is beyond the walk's bound
        {6, 9, true},    {5, 42, false}, // unknown ids end the walk
        {42, 5, false},  {9, 5, false},  // no parent: the walk ends
        {20, 99, false},                 // looping links end after four visits
        {20, 21, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " -> " << c.child);
        EXPECT_EQ(topology.wouldCreateCycle(c.start, c.child), c.cycle);
    }
}

TEST(RoomTopology, CopiesAreIndependent) {
    RoomTopology original = smallTree();
    RoomTopology copy = original;
    ASSERT_TRUE(copy.applyNodeLeft(11, 1));
    EXPECT_EQ(ids(original), (std::vector<quint64>{0, 1, 2, 3}));
    EXPECT_EQ(original.revision(), 10u);
}

} // namespace
} // namespace quor
