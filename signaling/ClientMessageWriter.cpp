/*
 * Builds the JSON objects a node sends to the signaling server and turns them into compact text.
 * Every message starts from envelope(), which sets "type" and the protocol version. The four
 * messages that refer to a topology state go through stamped(), which adds the node's room code
 * and topology revision before each writer adds its own fields. Node ids pass through idValue() so
 * they are carried as JSON integers, and toWireText() is the last step before a frame is sent.
 */
#include "signaling/ClientMessageWriter.h"

#include "signaling/SignalingConstants.h"

#include <QJsonDocument>

namespace quor::wire {

namespace {

QJsonObject envelope(const QString& type) {
    return QJsonObject{{QStringLiteral("type"), type},
                       {QStringLiteral("protocol"), signaling::kProtocolVersion}};
}

// Ids never exceed 2^63 - 1 on the wire; they are written as exact JSON integers.
QJsonValue idValue(quint64 id) {
    // QJsonValue has a qint64 constructor but none for quint64, hence the cast.
    return QJsonValue(static_cast<qint64>(id));
}

QJsonObject stamped(const QString& type, const Stamp& stamp) {
    QJsonObject message = envelope(type);
    message.insert(QStringLiteral("roomCode"), stamp.roomCode);
    message.insert(QStringLiteral("topologyRevision"), idValue(stamp.topologyRevision));
    return message;
}

} // namespace

QJsonObject writeCreateRoom(const QString& roomCode, const QString& resumeToken,
                            const QString& requestedQuality, int requestedBitrateKbps) {
    QJsonObject message = envelope(signaling::kCreateRoom);
    message.insert(QStringLiteral("role"), signaling::kHostRole);
    // Resuming needs both values. With only one of them set, the message falls back to asking for
    // a fresh room with the requested quality and bitrate, and the lone code or token is dropped.
    if (!roomCode.isEmpty() && !resumeToken.isEmpty()) {
        message.insert(QStringLiteral("roomCode"), roomCode);
        message.insert(QStringLiteral("resumeToken"), resumeToken);
    } else {
        message.insert(QStringLiteral("requestedQuality"), requestedQuality);
        message.insert(QStringLiteral("requestedBitrateKbps"), requestedBitrateKbps);
    }
    return message;
}

QJsonObject writeJoinRoom(const QString& roomCode, const QString& displayName) {
    QJsonObject message = envelope(signaling::kJoinRoom);
    message.insert(QStringLiteral("role"), signaling::kViewerRole);
    message.insert(QStringLiteral("roomCode"), roomCode);
    QJsonObject hello;
    // A name of only spaces becomes empty after trimming, so "hello" is then sent as an empty
    // object.
    const QString name = displayName.trimmed();
    if (!name.isEmpty())
        hello.insert(QStringLiteral("displayName"), name);
    message.insert(QStringLiteral("hello"), hello);
    return message;
}

QJsonObject writeSelectParent(const Stamp& stamp, const QString& selectionId, quint64 parentNodeId,
                              double measuredRttMs) {
    QJsonObject message = stamped(signaling::kSelectParent, stamp);
    message.insert(QStringLiteral("selectionId"), selectionId);
    message.insert(QStringLiteral("parentNodeId"), idValue(parentNodeId));
    message.insert(QStringLiteral("measuredRttMs"), measuredRttMs);
    return message;
}

QJsonObject writeLinkReady(const Stamp& stamp, quint64 parentNodeId, const QString& connectionId) {
    QJsonObject message = stamped(signaling::kLinkReady, stamp);
    message.insert(QStringLiteral("parentNodeId"), idValue(parentNodeId));
    message.insert(QStringLiteral("connectionId"), connectionId);
    return message;
}

QJsonObject writeLinkFailed(const Stamp& stamp, quint64 parentNodeId, const QString& connectionId,
                            const QString& reason) {
    QJsonObject message = stamped(signaling::kLinkFailed, stamp);
    message.insert(QStringLiteral("parentNodeId"), idValue(parentNodeId));
    message.insert(QStringLiteral("connectionId"), connectionId);
    message.insert(QStringLiteral("reason"), reason);
    return message;
}

QJsonObject writePeerSignal(const Stamp& stamp, quint64 targetNodeId, const QString& selectionId,
                            const QString& connectionId, const QString& purpose, const QJsonObject& payload) {
    QJsonObject message = stamped(signaling::kPeerSignal, stamp);
    message.insert(QStringLiteral("targetNodeId"), idValue(targetNodeId));
    message.insert(QStringLiteral("connectionId"), connectionId);
    message.insert(QStringLiteral("purpose"), purpose);
    message.insert(QStringLiteral("payload"), payload);
    // The key is left out rather than sent as an empty string, while every other field is always
    // present.
    if (!selectionId.isEmpty())
        message.insert(QStringLiteral("selectionId"), selectionId);
    return message;
}

QString toWireText(const QJsonObject& message) {
    // Compact output has no spaces or newlines, so one message is one line of UTF-8 text.
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

} // namespace quor::wire
