#pragma once

#include <QString>
#include <QWebSocketProtocol>
#include <optional>

class QWebSocket;

namespace quor {

// Why the server cuts a client off: the error code and text the client is told, and the close code that
// follows. Both protocols refuse for the same reasons with the same words, so a client or an operator
// reading the log sees one vocabulary; only the framing of the "error" message differs between them.
struct Refusal {
    QString code;
    QString text;
    QWebSocketProtocol::CloseCode closeCode = QWebSocketProtocol::CloseCodePolicyViolated;

    static Refusal binaryFrame();
    static Refusal rateLimited(int messagesPerSecond);
    // A message that cannot be framed at all breaks the protocol; a well-framed wrong one breaks policy.
    static Refusal unreadable(const QString& errorCode, const QString& errorText);
    static Refusal notInRoom();
    static Refusal alreadyInRoom();
    static Refusal resumeRejected(const QString& requestedRoomCode);
    static Refusal tooManyRooms(qsizetype liveRooms);
    static Refusal roomNotFound(const QString& requestedRoomCode);
    static Refusal roomFull(const QString& roomCode);

    // Joining follows the same rules in both protocols, whatever their rooms look like inside. Nothing
    // when a connection outside any room may join `room`, the live room named `requestedRoomCode`.
    template <typename Room>
    static std::optional<Refusal> toJoin(bool inRoom, const QString& requestedRoomCode, const Room* room) {
        if (inRoom) {
            return alreadyInRoom();
        }
        if (!room) {
            return roomNotFound(requestedRoomCode);
        }
        if (room->isFull()) {
            return roomFull(room->code());
        }
        return std::nullopt;
    }

    QString logLine(const QString& where) const;
    // Sends `errorFrame` (this refusal in the connection's protocol) and closes. A socket that is no
    // longer connected is left alone: its close is already under way.
    void sendTo(QWebSocket* socket, const QString& errorFrame) const;
};

} // namespace quor
