#pragma once

#include "signaling/MediaProfile.h"
#include "signaling/ParentSelection.h"
#include "signaling/TopologyNode.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <optional>

// Server-to-node messages of protocol 4 as the node reads them. Only valid messages become records:
// every required key has passed its reading rule.
namespace quor {

// "room-created", "room-resumed" and "room-joined" are read and handled alike.
struct RoomReceipt {
    QString roomCode;
    quint64 nodeId = 0;
    quint64 topologyRevision = 0;
    MediaProfile mediaProfile;
    QString resumeToken; // may be empty: the node then keeps the token it holds
    std::optional<ParentSelection> selection;
    std::optional<QList<TopologyNode>> nodes;
};

struct TopologySnapshotMessage {
    quint64 topologyRevision = 0;
    QList<TopologyNode> nodes;
};

struct NodeJoinedMessage {
    quint64 topologyRevision = 0;
    TopologyNode node;
};

struct NodeLeftMessage {
    quint64 topologyRevision = 0;
    quint64 nodeId = 0;
};

// "parent-selected" and "child-selected": a new tree edge. The profile is read for "parent-selected"
// only; "child-selected" leaves it at its defaults.
struct ParentEdgeMessage {
    quint64 topologyRevision = 0;
    quint64 parentNodeId = 0;
    quint64 childNodeId = 0;
    QString connectionId;
    double measuredRttMs = -1;
    MediaProfile mediaProfile;
};

struct ReconnectRequiredMessage {
    quint64 topologyRevision = 0;
    QString reason;
    std::optional<quint64> previousParentNodeId;
    std::optional<ParentSelection> selection;
};

struct PeerSignalMessage {
    quint64 sourceNodeId = 0;
    QString connectionId; // trimmed
    QString purpose;      // trimmed; "probe" or "media"
    QJsonObject payload;
    QString selectionId;
};

struct ErrorMessage {
    QString code;
    QString message;
};

} // namespace quor
