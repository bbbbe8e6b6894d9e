/*
 * Builds each refusal the server makes: a fatal error code, its text and the WebSocket close code
 * that follows. Most keep the default policy-violated close; binary frames and malformed framing
 * choose their own.
 */
#include "server/Refusal.h"

#include "server/ClientMessage.h"
#include "server/ServerProtocol.h"

#include <QWebSocket>

namespace quor {

using namespace quor::server;

Refusal Refusal::binaryFrame() {
    return {kBinaryNotSupported, QStringLiteral("messages are JSON text frames"),
            QWebSocketProtocol::CloseCodeDatatypeNotSupported};
}

Refusal Refusal::rateLimited(int messagesPerSecond) {
    return {kRateLimited, QStringLiteral("more than %1 messages per second").arg(messagesPerSecond)};
}

Refusal Refusal::unreadable(const QString& errorCode, const QString& errorText) {
    // Only bad JSON or a wrong protocol number break framing and close as a protocol error; every
    // other read error closes as a policy violation.
    const bool framing = errorCode == kInvalidJson || errorCode == kUnsupportedProtocol;
    return {errorCode, errorText,
            framing ? QWebSocketProtocol::CloseCodeProtocolError
                    : QWebSocketProtocol::CloseCodePolicyViolated};
}

Refusal Refusal::notInRoom() {
    return {kNotInRoom, QStringLiteral("create or join a room first")};
}

Refusal Refusal::alreadyInRoom() {
    return {kAlreadyInRoom, QStringLiteral("this connection is already in a room")};
}

Refusal Refusal::resumeRejected(const QString& requestedRoomCode) {
    // The code comes from the client: it reaches the log only in printable, bounded form.
    return {kResumeRejected,
            QStringLiteral("room %1 cannot be resumed").arg(printable(requestedRoomCode, 16))};
}

Refusal Refusal::tooManyRooms(qsizetype liveRooms) {
    return {kServerFull, QStringLiteral("no room for another room (%1 live)").arg(liveRooms)};
}

Refusal Refusal::roomNotFound(const QString& requestedRoomCode) {
    // Client-supplied codes are made printable and cut to 16 characters; roomFull prints the live
    // room's own code unchanged.
    return {kRoomNotFound, QStringLiteral("no room %1").arg(printable(requestedRoomCode, 16))};
}

Refusal Refusal::roomFull(const QString& roomCode) {
    return {kRoomFull, QStringLiteral("room %1 is full").arg(roomCode)};
}

QString Refusal::logLine(const QString& where) const {
    return QStringLiteral("%1 refused: %2 (%3)").arg(where, code, text);
}

void Refusal::sendTo(QWebSocket* socket, const QString& errorFrame) const {
    if (socket->state() != QAbstractSocket::ConnectedState) {
        return;
    }
    // The error frame is queued before the close, and the error code doubles as the close reason.
    socket->sendTextMessage(errorFrame);
    socket->close(closeCode, code);
}

} // namespace quor
