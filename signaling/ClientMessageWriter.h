#pragma once

#include <QJsonObject>
#include <QString>

// Writers of the node's protocol 4 messages. Each returns the complete message object, "type" and
// "protocol" included; toWireText() gives the compact text that goes into one WebSocket text frame.
namespace quor::wire {

// The room code the node holds and the revision of its topology model at the moment of sending;
// carried by "select-parent", "link-ready", "link-failed" and "peer-signal".
struct Stamp {
    QString roomCode;
    quint64 topologyRevision = 0;
};

// Sends the resume pair when both roomCode and resumeToken are non-empty, else the fresh pair.
QJsonObject writeCreateRoom(const QString& roomCode, const QString& resumeToken,
                            const QString& requestedQuality, int requestedBitrateKbps);
// "hello" always present; it holds "displayName" only when the trimmed name is not empty.
QJsonObject writeJoinRoom(const QString& roomCode, const QString& displayName);
QJsonObject writeSelectParent(const Stamp& stamp, const QString& selectionId, quint64 parentNodeId,
                              double measuredRttMs);
QJsonObject writeLinkReady(const Stamp& stamp, quint64 parentNodeId, const QString& connectionId);
QJsonObject writeLinkFailed(const Stamp& stamp, quint64 parentNodeId, const QString& connectionId,
                            const QString& reason);
// "selectionId" only when it is not empty.
QJsonObject writePeerSignal(const Stamp& stamp, quint64 targetNodeId, const QString& selectionId,
                            const QString& connectionId, const QString& purpose, const QJsonObject& payload);

QString toWireText(const QJsonObject& message);

} // namespace quor::wire
