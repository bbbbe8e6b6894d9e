/*
 * Builds each message the server sends in protocol 3 as a JSON object. Each one starts from
 * message(), which sets "type" and "protocol", and then adds that message's own fields. serialize
 * turns any of them into compact UTF-8 text for one frame.
 */
#include "server/StarMessages.h"

#include <QJsonDocument>

namespace quor::starMessages {

namespace {

QJsonObject message(const char* type) {
    return QJsonObject{{QLatin1String("type"), QLatin1String(type)},
                       {QLatin1String("protocol"), kStarProtocolVersion}};
}

// Ids go out as exact 64-bit integers.
QJsonValue idValue(quint64 id) {
    // The qint64 constructor keeps the value a JSON integer rather than a double, so ids above
    // 2^53 are not rounded.
    return QJsonValue(qint64(id));
}

} // namespace

QString serialize(const QJsonObject& object) {
    // Compact output has no newlines or indentation, so each message is a single line of text.
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QJsonObject error(const QString& code, const QString& text) {
    QJsonObject object = message("error");
    object.insert(QLatin1String("code"), code);
    object.insert(QLatin1String("message"), text);
    return object;
}

QJsonObject roomReceipt(bool resumed, const QString& roomCode, const QString& resumeToken) {
    // A fresh room and a resumed one share one shape and differ only in type; both repeat the
    // token the host needs to resume later.
    QJsonObject object = message(resumed ? "room-resumed" : "room-created");
    object.insert(QLatin1String("roomCode"), roomCode);
    object.insert(QLatin1String("resumeToken"), resumeToken);
    return object;
}

QJsonObject roomJoined(const QString& roomCode) {
    QJsonObject object = message("room-joined");
    object.insert(QLatin1String("roomCode"), roomCode);
    return object;
}

QJsonObject roomClosed() {
    return message("room-closed");
}

QJsonObject viewerJoined(quint64 viewerId, const QJsonObject& hello) {
    QJsonObject object = message("viewer-joined");
    object.insert(QLatin1String("viewerId"), idValue(viewerId));
    object.insert(QLatin1String("hello"), hello);
    return object;
}

QJsonObject viewerLeft(quint64 viewerId) {
    QJsonObject object = message("viewer-left");
    object.insert(QLatin1String("viewerId"), idValue(viewerId));
    return object;
}

// The host learns which viewer spoke; relayToViewer omits the id, because a viewer only exchanges
// payloads with its host.
QJsonObject relayToHost(quint64 viewerId, const QJsonObject& payload) {
    QJsonObject object = message("relay");
    object.insert(QLatin1String("viewerId"), idValue(viewerId));
    object.insert(QLatin1String("payload"), payload);
    return object;
}

QJsonObject relayToViewer(const QJsonObject& payload) {
    QJsonObject object = message("relay");
    object.insert(QLatin1String("payload"), payload);
    return object;
}

} // namespace quor::starMessages
