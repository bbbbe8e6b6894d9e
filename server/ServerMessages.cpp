/*
 * Builds the JSON objects of the messages the server composes itself: message() stamps each with
 * its type and the protocol number, and the specific builders add their fields on top. Ids and
 * revisions pass through idValue so they go out as integers rather than unsigned values. serialize
 * turns one finished object into the compact UTF-8 text of a single frame.
 */
#include "server/ServerMessages.h"

#include "server/ServerProtocol.h"

#include <QJsonDocument>

namespace quor::serverMessages {

using namespace quor::server;

namespace {

// Ids and revisions never exceed 2^63 - 1, so the signed JSON integer holds them exactly.
QJsonValue idValue(quint64 id) {
    return QJsonValue(static_cast<qint64>(id));
}

} // namespace

QJsonObject message(const QString& type) {
    QJsonObject object;
    object.insert(QLatin1String("type"), type);
    object.insert(QLatin1String("protocol"), kProtocolVersion);
    return object;
}

QByteArray serialize(const QJsonObject& message) {
    // Compact form has no indentation or line breaks, so one message is one line of text.
    return QJsonDocument(message).toJson(QJsonDocument::Compact);
}

QJsonObject error(const QString& code, const QString& text) {
    // The human-readable text goes under "message", while "code" carries the machine-readable
    // error code.
    QJsonObject object = message(kError);
    object.insert(QLatin1String("code"), code);
    object.insert(QLatin1String("message"), text);
    return object;
}

QJsonObject roomReceipt(const QString& type, const QString& roomCode, quint64 nodeId, quint64 revision,
                        const QJsonObject& mediaProfile, const QString& resumeToken, const QJsonArray& nodes,
                        const QJsonObject& selection) {
    // One builder serves created, resumed and joined rooms, so the three receipts share one
    // layout.
    QJsonObject object = message(type);
    object.insert(QLatin1String("roomCode"), roomCode);
    object.insert(QLatin1String("nodeId"), idValue(nodeId));
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("mediaProfile"), mediaProfile);
    if (!resumeToken.isEmpty()) {
        object.insert(QLatin1String("resumeToken"), resumeToken);
    }
    object.insert(QLatin1String("nodes"), nodes);
    // An empty QJsonObject counts as absent, so a selection object with no fields is never sent.
    if (!selection.isEmpty()) {
        object.insert(QLatin1String("selection"), selection);
    }
    return object;
}

QJsonObject topologySnapshot(quint64 revision, const QJsonArray& nodes) {
    QJsonObject object = message(kTopologySnapshot);
    // Each topology message stamps the revision it describes next to its content.
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("nodes"), nodes);
    return object;
}

QJsonObject nodeJoined(quint64 revision, const QJsonObject& node) {
    QJsonObject object = message(kNodeJoined);
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("node"), node);
    return object;
}

QJsonObject nodeLeft(quint64 revision, quint64 nodeId) {
    QJsonObject object = message(kNodeLeft);
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("nodeId"), idValue(nodeId));
    return object;
}

QJsonObject childSelected(quint64 revision, quint64 parentNodeId, quint64 childNodeId,
                          const QString& connectionId, double measuredRttMs) {
    QJsonObject object = message(kChildSelected);
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("parentNodeId"), idValue(parentNodeId));
    object.insert(QLatin1String("childNodeId"), idValue(childNodeId));
    object.insert(QLatin1String("connectionId"), connectionId);
    // measuredRttMs goes out as a JSON number exactly as given, fractions included.
    object.insert(QLatin1String("measuredRttMs"), measuredRttMs);
    return object;
}

QJsonObject parentSelected(quint64 revision, quint64 parentNodeId, quint64 childNodeId,
                           const QString& connectionId, double measuredRttMs,
                           const QJsonObject& mediaProfile) {
    // Builds the child message first and then overwrites "type", so both carry the same revision,
    // ids, connection id and RTT; only the added mediaProfile tells them apart.
    QJsonObject object = childSelected(revision, parentNodeId, childNodeId, connectionId, measuredRttMs);
    object.insert(QLatin1String("type"), kParentSelected);
    object.insert(QLatin1String("mediaProfile"), mediaProfile);
    return object;
}

QJsonObject reconnectRequired(quint64 revision, const QString& reason,
                              std::optional<quint64> previousParentNodeId, const QJsonObject& selection) {
    QJsonObject object = message(kReconnectRequired);
    object.insert(QLatin1String("topologyRevision"), idValue(revision));
    object.insert(QLatin1String("reason"), reason);
    // previousParentNodeId appears only when the optional holds a value; otherwise the field is
    // left out entirely.
    if (previousParentNodeId) {
        object.insert(QLatin1String("previousParentNodeId"), idValue(*previousParentNodeId));
    }
    if (!selection.isEmpty()) {
        object.insert(QLatin1String("selection"), selection);
    }
    return object;
}

QJsonObject roomClosed() {
    // Carries nothing beyond type and protocol.
    return message(kRoomClosed);
}

QJsonObject mediaProfile(const QString& quality, int videoBitrateKbps) {
    QJsonObject object;
    object.insert(QLatin1String("quality"), quality);
    object.insert(QLatin1String("videoBitrateKbps"), videoBitrateKbps);
    // Only quality and bitrate vary; transport, codecs and the 48 kHz stereo audio format are the
    // same for every room.
    object.insert(QLatin1String("mediaTransport"), QStringLiteral("webrtc"));
    object.insert(QLatin1String("videoCodec"), QStringLiteral("h264"));
    object.insert(QLatin1String("audioCodec"), QStringLiteral("opus"));
    object.insert(QLatin1String("audioSampleRate"), 48000);
    object.insert(QLatin1String("audioChannels"), 2);
    return object;
}

} // namespace quor::serverMessages
