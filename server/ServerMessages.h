#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <optional>

// Builders of the messages the server sends. Each returns the whole object, "type" and "protocol"
// included; `serialize` makes the compact text of one WebSocket frame.
namespace quor::serverMessages {

QJsonObject message(const QString& type);
QByteArray serialize(const QJsonObject& message);

QJsonObject error(const QString& code, const QString& text);

// "room-created", "room-resumed" or "room-joined". An empty token is left out (Viewers get none), as is
// a selection that is not an object.
QJsonObject roomReceipt(const QString& type, const QString& roomCode, quint64 nodeId, quint64 revision,
                        const QJsonObject& mediaProfile, const QString& resumeToken, const QJsonArray& nodes,
                        const QJsonObject& selection);

QJsonObject topologySnapshot(quint64 revision, const QJsonArray& nodes);
QJsonObject nodeJoined(quint64 revision, const QJsonObject& node);
QJsonObject nodeLeft(quint64 revision, quint64 nodeId);

// "parent-selected" carries the room's media profile; "child-selected" is the same without it.
QJsonObject parentSelected(quint64 revision, quint64 parentNodeId, quint64 childNodeId,
                           const QString& connectionId, double measuredRttMs,
                           const QJsonObject& mediaProfile);
QJsonObject childSelected(quint64 revision, quint64 parentNodeId, quint64 childNodeId,
                          const QString& connectionId, double measuredRttMs);

QJsonObject reconnectRequired(quint64 revision, const QString& reason,
                              std::optional<quint64> previousParentNodeId, const QJsonObject& selection);

QJsonObject roomClosed();

// The room's media profile as the Host asked for it; the codecs are the only ones the program speaks.
QJsonObject mediaProfile(const QString& quality, int videoBitrateKbps);

} // namespace quor::serverMessages
