#pragma once

#include <QJsonObject>
#include <QString>
#include <optional>

namespace quor {

// One message from a node, read and checked. Only the fields of its type are filled. Ids are exact
// 64-bit values; the raw object is kept so that "peer-signal" can be forwarded as it came.
struct ClientMessage {
    enum class Type { CreateRoom, JoinRoom, SelectParent, LinkReady, LinkFailed, PeerSignal };

    Type type = Type::CreateRoom;
    QJsonObject raw;

    // "create-room": the resume pair when both are non-empty, else the fresh pair.
    QString resumeRoomCode;
    QString resumeToken;
    QString requestedQuality;
    int requestedBitrateKbps = 0;

    // "join-room"
    QString joinRoomCode;
    QString displayName;

    // Stamp of the four room messages.
    QString stampRoomCode;
    quint64 stampRevision = 0;

    QString selectionId; // "select-parent", optional on "peer-signal"
    quint64 parentNodeId = 0;
    double measuredRttMs = -1.0;
    QString connectionId; // "link-ready", "link-failed", "peer-signal"
    QString reason;       // "link-failed"
    quint64 targetNodeId = 0;
    QString purpose; // "probe" or "media", trimmed
    QJsonObject payload;

    bool isResume() const { return !resumeRoomCode.isEmpty() && !resumeToken.isEmpty(); }
};

// Outcome of reading one text frame. On failure `errorCode` is one of the server's fatal codes and
// `errorMessage` says what was wrong, for the client and the log.
struct ClientMessageRead {
    std::optional<ClientMessage> message;
    QString errorCode;
    QString errorMessage;
};

// Text a client chose, fit for one log line or error message: control characters (line breaks
// included) become '?', and it is cut after `maxChars`.
QString printable(const QString& text, qsizetype maxChars);

// Reads one frame's UTF-8 text. Never throws; every malformed input yields an error.
ClientMessageRead readClientMessage(const QByteArray& utf8);

} // namespace quor
