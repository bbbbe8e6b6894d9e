#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>
#include <chrono>

// Names, reading rules and checks of the star-shaped signaling protocol 3, shared by the host and the
// viewer sessions. The builders live with the session that writes each message; everything here
// reads. Readers never fail on a key of the wrong kind: each key falls back to its neutral value
// (empty text, 0, -1 for "protocol", empty object), and the checks decide what that means.
namespace quor::star {

inline constexpr int kProtocolVersion = 3;

// Top-level message types.
inline constexpr QLatin1String kCreateRoom{"create-room"};
inline constexpr QLatin1String kJoinRoom{"join-room"};
inline constexpr QLatin1String kRelay{"relay"};
inline constexpr QLatin1String kError{"error"};
inline constexpr QLatin1String kRoomCreated{"room-created"};
inline constexpr QLatin1String kRoomResumed{"room-resumed"};
inline constexpr QLatin1String kViewerJoined{"viewer-joined"};
inline constexpr QLatin1String kViewerLeft{"viewer-left"};
inline constexpr QLatin1String kRoomJoined{"room-joined"};
inline constexpr QLatin1String kRoomClosed{"room-closed"};

// Objects the host and a viewer exchange: the viewer's hello inside join-room, and relay payloads.
inline constexpr QLatin1String kHello{"hello"};
inline constexpr QLatin1String kWelcome{"welcome"};

inline constexpr QLatin1String kHostRole{"host"};
inline constexpr QLatin1String kViewerRole{"viewer"};
inline constexpr QLatin1String kClientName{"Quorvane"};
inline constexpr QLatin1String kMediaTransport{"webrtc"};
inline constexpr QLatin1String kVideoCodec{"h264"};
inline constexpr QLatin1String kAudioCodec{"opus"};
inline constexpr int kAudioSampleRate = 48000;
inline constexpr int kAudioChannels = 2;

// Room codes are six ASCII digits.
inline constexpr int kRoomCodeLength = 6;

// Largest frame and message the sessions accept from the server; bigger ones close the connection.
inline constexpr qint64 kMaxIncomingBytes = 65536;

// First reconnect delay; each further attempt doubles it, four doublings at most (500 ... 8000 ms).
inline constexpr std::chrono::milliseconds kDefaultReconnectBaseDelay{500};
inline constexpr int kMaxReconnectDoublings = 4;

// Close reason of a session that leaves on purpose (close code 1000).
inline constexpr QLatin1String kLeavingReason{"leaving room"};

// Delay before reconnect attempt number attempts + 1.
std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts);

// Compact UTF-8 JSON text of one message, as it goes out in one WebSocket text message.
QString toWireText(const QJsonObject& message);

// One message from the server, read far enough to dispatch it.
struct ServerEnvelope {
    enum class Status { Valid, InvalidMessage, IncompatibleProtocol };
    Status status = Status::InvalidMessage;
    QString type;
    QJsonObject object;
};

// Parses the text and checks "protocol" before anything else, so an "error" without it is a protocol
// mismatch rather than a server error.
ServerEnvelope readServerEnvelope(const QByteArray& utf8);

// How the keys are read; a missing key or one of another kind gives the fallback.
QString readText(const QJsonObject& object, QLatin1String key);       // ""
int readProtocol(const QJsonObject& object);                          // -1
qint64 readViewerId(const QJsonObject& object);                       // 0
int readCount(const QJsonObject& object, QLatin1String key);          // 0
QJsonObject readObject(const QJsonObject& object, QLatin1String key); // {}

// The text a session fails with when the server sends "error"; the message falls back to a readable
// default when the server gave none.
struct ServerError {
    QString code;
    QString message;
    QString failureText() const;
};
ServerError readServerError(const QJsonObject& object);

// Exactly six characters, each from '0' to '9' (full-width and other Unicode digits do not count).
bool isRoomCode(const QString& text);

// A viewer's hello: "type" hello, "protocol" 3, "role" viewer, "mediaTransport" webrtc, in that order.
bool isValidHello(const QJsonObject& hello);

// A host's welcome, checked for its kind first and for the media parameters second.
enum class WelcomeCheck { Valid, KindMismatch, MediaMismatch };
WelcomeCheck checkWelcome(const QJsonObject& welcome);

} // namespace quor::star
