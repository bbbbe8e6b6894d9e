#pragma once

#include <QJsonObject>
#include <QString>

// Builders of the messages the server sends in the star-shaped protocol 3. Each returns the whole
// object, "type" and "protocol" included.
namespace quor::starMessages {

inline constexpr int kStarProtocolVersion = 3;

QString serialize(const QJsonObject& message);

QJsonObject error(const QString& code, const QString& text);
QJsonObject roomReceipt(bool resumed, const QString& roomCode, const QString& resumeToken);
QJsonObject roomJoined(const QString& roomCode);
QJsonObject roomClosed();
QJsonObject viewerJoined(quint64 viewerId, const QJsonObject& hello);
QJsonObject viewerLeft(quint64 viewerId);
QJsonObject relayToHost(quint64 viewerId, const QJsonObject& payload);
QJsonObject relayToViewer(const QJsonObject& payload);

} // namespace quor::starMessages
