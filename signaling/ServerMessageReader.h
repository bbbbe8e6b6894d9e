#pragma once

#include "signaling/ServerMessages.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <optional>

// Readers of the server's protocol 4 messages. Each reader answers a record for a valid message and
// nothing for an invalid one; none of them looks at "type", which the caller has already matched.
namespace quor::wire {

// The outer layer of every incoming frame: a JSON object with "protocol" 4.
struct ServerEnvelope {
    enum class Status { Ok, InvalidMessage, IncompatibleProtocol };
    Status status = Status::InvalidMessage;
    QString type;       // "type" read as text; empty unless status is Ok
    QJsonObject object; // the whole message when status is Ok
};

ServerEnvelope readServerEnvelope(const QByteArray& utf8);

bool isRoomReceiptType(const QString& type);

std::optional<ParentCandidate> readParentCandidate(const QJsonValue& value);
std::optional<ParentSelection> readParentSelection(const QJsonValue& value);
std::optional<TopologyNode> readTopologyNode(const QJsonValue& value);
std::optional<QList<TopologyNode>> readNodeList(const QJsonValue& value);
MediaProfile readMediaProfile(const QJsonObject& object);

std::optional<RoomReceipt> readRoomReceipt(const QJsonObject& message);
std::optional<TopologySnapshotMessage> readTopologySnapshot(const QJsonObject& message);
std::optional<NodeJoinedMessage> readNodeJoined(const QJsonObject& message);
std::optional<NodeLeftMessage> readNodeLeft(const QJsonObject& message);
std::optional<ParentEdgeMessage> readParentSelected(const QJsonObject& message);
std::optional<ParentEdgeMessage> readChildSelected(const QJsonObject& message);
std::optional<ReconnectRequiredMessage> readReconnectRequired(const QJsonObject& message);
std::optional<PeerSignalMessage> readPeerSignal(const QJsonObject& message);
ErrorMessage readError(const QJsonObject& message);

} // namespace quor::wire
