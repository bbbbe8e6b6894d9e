/*
 * Turns one text frame of protocol 3 into a checked StarClientMessage, or into an error code and
 * text when it cannot. readStarClientMessage tests, in order, that the frame parses as JSON, is an
 * object and names protocol 3. It then hands the object to the reader for its "type", which checks
 * the role and the fields that type needs. speaksStarProtocol applies only the protocol test and
 * reports nothing, so it can pick a connection's protocol from its first frame.
 */
#include "server/StarClientMessage.h"

#include "server/ClientMessage.h"
#include "server/ServerProtocol.h"
#include "server/StarMessages.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>

namespace quor {
namespace {

using namespace quor::server;

StarClientMessageRead failure(const QString& code, const QString& message) {
    return {std::nullopt, code, message};
}

StarClientMessageRead invalid(const QString& type, const char* what) {
    return failure(kInvalidMessage, QStringLiteral("%1: %2").arg(type, QLatin1String(what)));
}

// A missing key and a non-string value both read as an empty string, so callers test for emptiness
// or compare against a fixed role.
QString readText(const QJsonObject& object, const char* key) {
    const QJsonValue value = object.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

bool hasProtocol3(const QJsonObject& object) {
    const QJsonValue protocol = object.value(QLatin1String("protocol"));
    // Only a JSON number equal to 3 passes: 3 and 3.0 do, while 3.5 reads as -1 and the string "3"
    // fails isDouble.
    return protocol.isDouble() && protocol.toInteger(-1) == starMessages::kStarProtocolVersion;
}

StarClientMessageRead readCreateRoom(const QJsonObject& object) {
    if (readText(object, "role") != kHostRole)
        return invalid(kCreateRoom, "role must be \"host\"");
    StarClientMessage message;
    message.type = StarClientMessage::Type::CreateRoom;
    // Missing resume fields stay empty, which makes this a fresh room rather than a resume.
    message.resumeRoomCode = readText(object, "roomCode");
    message.resumeToken = readText(object, "resumeToken");
    return {message, {}, {}};
}

StarClientMessageRead readJoinRoom(const QJsonObject& object) {
    if (readText(object, "role") != kViewerRole)
        return invalid(kJoinRoom, "role must be \"viewer\"");
    const QString code = readText(object, "roomCode");
    if (code.isEmpty())
        return invalid(kJoinRoom, "roomCode missing");
    // The hello's contents are not inspected; the only requirement is that it is an object.
    const QJsonValue hello = object.value(QLatin1String("hello"));
    if (!hello.isObject())
        return invalid(kJoinRoom, "hello must be an object");
    StarClientMessage message;
    message.type = StarClientMessage::Type::JoinRoom;
    message.joinRoomCode = code;
    message.hello = hello.toObject();
    return {message, {}, {}};
}

StarClientMessageRead readRelay(const QJsonObject& object) {
    const QString relay = QStringLiteral("relay");
    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!payload.isObject() || payload.toObject().isEmpty())
        return invalid(relay, "payload must be a non-empty object");
    StarClientMessage message;
    message.type = StarClientMessage::Type::Relay;
    message.payload = payload.toObject();
    const QJsonValue viewerId = object.value(QLatin1String("viewerId"));
    // An absent viewerId is accepted here; whether the sender must give one depends on its role,
    // which only its connection knows.
    if (!viewerId.isUndefined()) {
        // Anything but a whole positive number becomes 0 and is refused: 7 gives 7, while 1.5, -2
        // and "7" all give 0.
        const qint64 id = viewerId.isDouble() ? viewerId.toInteger(0) : 0;
        if (id <= 0)
            return invalid(relay, "viewerId must be a positive integer");
        message.viewerId = quint64(id);
    }
    return {message, {}, {}};
}

} // namespace

bool speaksStarProtocol(const QByteArray& utf8) {
    const QJsonDocument document = QJsonDocument::fromJson(utf8);
    return document.isObject() && hasProtocol3(document.object());
}

StarClientMessageRead readStarClientMessage(const QByteArray& utf8) {
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return failure(
            kInvalidJson,
            QStringLiteral("not JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
    if (!document.isObject())
        return failure(kInvalidJson, QStringLiteral("a message must be a JSON object"));
    const QJsonObject object = document.object();
    if (!hasProtocol3(object))
        return failure(kUnsupportedProtocol, QStringLiteral("this connection speaks protocol 3"));
    const QString type = readText(object, "type");
    if (type == kCreateRoom)
        return readCreateRoom(object);
    if (type == kJoinRoom)
        return readJoinRoom(object);
    if (type == QLatin1String("relay"))
        return readRelay(object);
    // The unknown type goes through printable with a bound of 64 before it is put into the error
    // text.
    return failure(kUnknownType, QStringLiteral("unknown message type \"%1\"").arg(printable(type, 64)));
}

} // namespace quor
