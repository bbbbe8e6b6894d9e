#include "signaling/RoomTopology.h"

#include <algorithm>

namespace quor {

namespace {

constexpr quint64 kHostNodeId = 0;
// Deepest level a Viewer may hang at: under a Viewer that hangs under the Host.
constexpr int kMaxDepth = 2;
// A tree at most three levels deep has no upward path longer than this, and the bound also ends a
// walk along parent links that loop.
constexpr int kMaxCycleWalk = 4;

} // namespace

bool RoomTopology::applySnapshot(quint64 revision, const QList<TopologyNode>& nodes) {
    if (revision < m_revision)
        return false;
    m_nodes.clear();
    for (const TopologyNode& node : nodes)
        m_nodes.insert(node.nodeId, node);
    m_revision = revision;
    return true;
}

bool RoomTopology::applyNodeJoined(quint64 revision, const TopologyNode& node) {
    if (revision <= m_revision)
        return false;
    m_nodes.insert(node.nodeId, node);
    m_revision = revision;
    return true;
}

bool RoomTopology::applyNodeLeft(quint64 revision, quint64 nodeId) {
    if (revision <= m_revision)
        return false;
    m_nodes.remove(nodeId);
    // Children of the node that left are orphans until the server re-parents them; they cannot relay
    // either, since nothing reaches them.
    for (auto it = m_nodes.begin(); it != m_nodes.end(); ++it) {
        TopologyNode& node = it.value();
        if (node.parentNodeId == nodeId) {
            node.parentNodeId.reset();
            node.depth.reset();
            node.relayReady = false;
        }
    }
    m_revision = revision;
    return true;
}

bool RoomTopology::applyParentEdge(quint64 revision, quint64 childNodeId, quint64 parentNodeId) {
    if (revision <= m_revision || childNodeId == kHostNodeId || childNodeId == parentNodeId)
        return false;
    const auto child = m_nodes.constFind(childNodeId);
    const auto parent = m_nodes.constFind(parentNodeId);
    if (child == m_nodes.constEnd() || parent == m_nodes.constEnd())
        return false;

    int childDepth = 1;
    if (parentNodeId != kHostNodeId) {
        const std::optional<int> parentDepth = parent->depth;
        if (!parentDepth || *parentDepth < 0 || *parentDepth + 1 > kMaxDepth)
            return false;
        childDepth = *parentDepth + 1;
    }
    if (wouldCreateCycle(parentNodeId, childNodeId))
        return false;

    TopologyNode& record = m_nodes[childNodeId];
    record.parentNodeId = parentNodeId;
    record.depth = childDepth;
    m_revision = revision;
    return true;
}

bool RoomTopology::wouldCreateCycle(quint64 startNodeId, quint64 childNodeId) const {
    if (startNodeId == childNodeId)
        return true;
    quint64 visit = startNodeId;
    for (int step = 0; step < kMaxCycleWalk; ++step) {
        const auto it = m_nodes.constFind(visit);
        if (it == m_nodes.constEnd())
            return false;
        if (it->nodeId == childNodeId)
            return true;
        if (!it->parentNodeId)
            return false;
        visit = *it->parentNodeId;
    }
    return false;
}

QList<TopologyNode> RoomTopology::sortedNodes() const {
    QList<TopologyNode> nodes = m_nodes.values();
    std::sort(nodes.begin(), nodes.end(),
              [](const TopologyNode& a, const TopologyNode& b) { return a.nodeId < b.nodeId; });
    return nodes;
}

void RoomTopology::clear() {
    m_nodes.clear();
    m_revision = 0;
}

} // namespace quor
