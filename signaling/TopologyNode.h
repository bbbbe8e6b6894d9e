#pragma once

#include <QString>
#include <optional>

namespace quor {

// One node of the room as the signaling server describes it. The wire reader guarantees that the Host
// has no parent and depth 0, and that a Viewer's parent and depth are both present or both absent.
struct TopologyNode {
    quint64 nodeId = 0; // the Host is always 0
    QString displayName;
    std::optional<quint64> parentNodeId;
    std::optional<int> depth; // 0 Host, 1 under the Host, 2 under a relaying Viewer
    bool relayReady = false;

    friend bool operator==(const TopologyNode&, const TopologyNode&) = default;
};

} // namespace quor
