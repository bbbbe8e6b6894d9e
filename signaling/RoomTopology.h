#pragma once

#include "signaling/TopologyNode.h"

#include <QHash>
#include <QList>

namespace quor {

// This node's copy of the room's tree as the signaling server announces it. Every update carries the
// server's topology revision and is applied only when that revision is new enough, so a late or
// reordered message can never roll the model back. A refused update leaves the model untouched.
//
// A plain value type used on the owner's thread only; copies share the table until one writes.
class RoomTopology {
public:
    // Replaces the whole table when revision >= revision(); later records win over earlier ones
    // with the same id.
    bool applySnapshot(quint64 revision, const QList<TopologyNode>& nodes);
    // Inserts or replaces one record when revision > revision().
    bool applyNodeJoined(quint64 revision, const TopologyNode& node);
    // Removes a node (if present) and detaches its children when revision > revision().
    bool applyNodeLeft(quint64 revision, quint64 nodeId);
    // Hangs an existing child under an existing parent when the edge keeps the tree at most two
    // levels below the Host and creates no cycle.
    bool applyParentEdge(quint64 revision, quint64 childNodeId, quint64 parentNodeId);
    // Whether walking up from startNodeId reaches childNodeId, i.e. whether making startNodeId the
    // parent of childNodeId would close a loop.
    bool wouldCreateCycle(quint64 startNodeId, quint64 childNodeId) const;

    QList<TopologyNode> sortedNodes() const; // ascending node id, so the Host comes first
    quint64 revision() const { return m_revision; }
    void clear();

private:
    QHash<quint64, TopologyNode> m_nodes; // key == record's nodeId
    quint64 m_revision = 0;
};

} // namespace quor
