#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <optional>

namespace quor {

// One message from a client of the star-shaped protocol 3, read and checked. Only the fields of its
// type are filled; payloads and hellos are kept as they came, since the server hands them on.
struct StarClientMessage {
    enum class Type { CreateRoom, JoinRoom, Relay };

    Type type = Type::CreateRoom;

    // "create-room": a resume when both are non-empty.
    QString resumeRoomCode;
    QString resumeToken;

    // "join-room"
    QString joinRoomCode;
    QJsonObject hello;

    // "relay": the host names the viewer, a viewer names nobody.
    std::optional<quint64> viewerId;
    QJsonObject payload;

    bool isResume() const { return !resumeRoomCode.isEmpty() && !resumeToken.isEmpty(); }
};

// Outcome of reading one text frame; on failure `errorCode` is one of the server's fatal codes.
struct StarClientMessageRead {
    std::optional<StarClientMessage> message;
    QString errorCode;
    QString errorMessage;
};

// True when the text is a JSON object whose "protocol" is 3: a client's first message picks the
// protocol of its whole connection.
bool speaksStarProtocol(const QByteArray& utf8);

// Reads one frame's UTF-8 text. Never throws; every malformed input yields an error.
StarClientMessageRead readStarClientMessage(const QByteArray& utf8);

} // namespace quor
