/*
 * Parses one client message from JSON bytes into a ClientMessage, or into an error code with text.
 * readClientMessage checks the JSON, the object shape and the protocol number, then dispatches on
 * "type" to one reader per message kind. Each reader fills its own fields, validates the required
 * ones and returns the first failure through invalid(). The readId, readRequiredText, readText and
 * readStamp helpers share the field rules, and printable() limits and cleans free text taken from
 * the client.
 */
#include "server/ClientMessage.h"

#include "server/ServerProtocol.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <cmath>
#include <limits>

namespace quor {
namespace {

using namespace quor::server;

// A failed read carries no message, only the code and the human-readable text.
ClientMessageRead failure(const QString& code, const QString& message) {
    return {std::nullopt, code, message};
}

// A JSON number holding a whole number from 0 to 2^63 - 1. Whole numbers written with a fraction part
// ("5.0") count; anything else fails. toInteger reads 64-bit integers exactly, never through double.
std::optional<quint64> readId(const QJsonValue& value) {
    if (!value.isDouble()) {
        return std::nullopt;
    }
    const qint64 id = value.toInteger(-1);
    if (id < 0) {
        return std::nullopt;
    }
    return static_cast<quint64>(id);
}

// A string that is not empty once trimmed; the trimmed text.
std::optional<QString> readRequiredText(const QJsonValue& value) {
    if (!value.isString()) {
        return std::nullopt;
    }
    QString text = value.toString().trimmed();
    if (text.isEmpty()) {
        return std::nullopt;
    }
    return text;
}

QString readText(const QJsonValue& value) {
    // Any non-string, including an absent field, reads as an empty string, so optional text fields
    // default to empty.
    return value.isString() ? value.toString() : QString();
}

// Both roomCode and topologyRevision are required; the message is written only when both are
// valid.
bool readStamp(const QJsonObject& object, ClientMessage& message) {
    const auto code = readRequiredText(object.value(QLatin1String("roomCode")));
    const auto revision = readId(object.value(QLatin1String("topologyRevision")));
    if (!code || !revision) {
        return false;
    }
    message.stampRoomCode = *code;
    message.stampRevision = *revision;
    return true;
}

ClientMessageRead invalid(const QString& type, const char* what) {
    // The text names the message type, then the problem, separated by a colon.
    return failure(kInvalidMessage, QStringLiteral("%1: %2").arg(type, QLatin1String(what)));
}

ClientMessageRead readCreateRoom(const QJsonObject& object, ClientMessage message) {
    message.type = ClientMessage::Type::CreateRoom;
    if (readText(object.value(QLatin1String("role"))) != kHostRole) {
        return invalid(kCreateRoom, "role must be \"host\"");
    }
    message.resumeRoomCode = readText(object.value(QLatin1String("roomCode"))).trimmed();
    message.resumeToken = readText(object.value(QLatin1String("resumeToken")));
    // When isResume() holds after these two fields are read, the quality and bitrate checks are
    // skipped.
    if (message.isResume()) {
        return {message, {}, {}};
    }
    const auto quality = readRequiredText(object.value(QLatin1String("requestedQuality")));
    // The quality is trimmed first, so " hd " counts as 2 characters; more than 32 UTF-16 units
    // fails.
    if (!quality || quality->size() > 32) {
        return invalid(kCreateRoom, "requestedQuality must be a short non-empty string");
    }
    const QJsonValue bitrate = object.value(QLatin1String("requestedBitrateKbps"));
    // A missing, non-numeric or fractional value becomes -1 and fails. 2500 passes as 2500 and 0
    // is allowed, but 3000000000 exceeds INT_MAX and fails.
    const qint64 kbps = bitrate.isDouble() ? bitrate.toInteger(-1) : -1;
    if (kbps < 0 || kbps > std::numeric_limits<int>::max()) {
        return invalid(kCreateRoom, "requestedBitrateKbps must be a non-negative 32-bit integer");
    }
    message.requestedQuality = *quality;
    message.requestedBitrateKbps = static_cast<int>(kbps);
    return {message, {}, {}};
}

ClientMessageRead readJoinRoom(const QJsonObject& object, ClientMessage message) {
    message.type = ClientMessage::Type::JoinRoom;
    if (readText(object.value(QLatin1String("role"))) != kViewerRole) {
        return invalid(kJoinRoom, "role must be \"viewer\"");
    }
    const auto code = readRequiredText(object.value(QLatin1String("roomCode")));
    if (!code) {
        return invalid(kJoinRoom, "roomCode missing");
    }
    message.joinRoomCode = *code;
    const QJsonValue hello = object.value(QLatin1String("hello"));
    // hello is optional. When it is present, a missing displayName yields an empty name; otherwise
    // the name is trimmed and cut to kMaxDisplayNameChars.
    if (hello.isObject()) {
        message.displayName = printable(
            readText(hello.toObject().value(QLatin1String("displayName"))).trimmed(), kMaxDisplayNameChars);
    }
    return {message, {}, {}};
}

ClientMessageRead readSelectParent(const QJsonObject& object, ClientMessage message) {
    message.type = ClientMessage::Type::SelectParent;
    const auto selection = readRequiredText(object.value(QLatin1String("selectionId")));
    const auto parent = readId(object.value(QLatin1String("parentNodeId")));
    // Through short-circuiting, readStamp runs only when the other two fields parsed.
    if (!selection || !parent || !readStamp(object, message)) {
        return invalid(kSelectParent, "selectionId, parentNodeId and the stamp are required");
    }
    message.selectionId = *selection;
    message.parentNodeId = *parent;
    const QJsonValue rtt = object.value(QLatin1String("measuredRttMs"));
    // The RTT is optional: a non-number leaves measuredRttMs untouched, and a non-finite value is
    // ignored.
    if (rtt.isDouble() && std::isfinite(rtt.toDouble())) {
        message.measuredRttMs = rtt.toDouble();
    }
    return {message, {}, {}};
}

ClientMessageRead readLink(const QJsonObject& object, ClientMessage message, bool failed) {
    message.type = failed ? ClientMessage::Type::LinkFailed : ClientMessage::Type::LinkReady;
    const auto parent = readId(object.value(QLatin1String("parentNodeId")));
    const auto connection = readRequiredText(object.value(QLatin1String("connectionId")));
    if (!parent || !connection || !readStamp(object, message)) {
        return invalid(failed ? kLinkFailed : kLinkReady,
                       "parentNodeId, connectionId and the stamp are required");
    }
    message.parentNodeId = *parent;
    message.connectionId = *connection;
    if (failed) {
        // Only LinkFailed keeps a reason, cut to 200 characters; a missing reason becomes empty.
        message.reason = printable(readText(object.value(QLatin1String("reason"))), 200);
    }
    return {message, {}, {}};
}

ClientMessageRead readPeerSignal(const QJsonObject& object, ClientMessage message) {
    message.type = ClientMessage::Type::PeerSignal;
    const auto target = readId(object.value(QLatin1String("targetNodeId")));
    const auto connection = readRequiredText(object.value(QLatin1String("connectionId")));
    const auto purpose = readRequiredText(object.value(QLatin1String("purpose")));
    const QJsonValue payload = object.value(QLatin1String("payload"));
    if (!target || !connection || !purpose || !payload.isObject() || !readStamp(object, message)) {
        return invalid(kPeerSignal,
                       "targetNodeId, connectionId, purpose, payload and the stamp are required");
    }
    // Checked after the required fields, so a message that lacks them reports those fields rather
    // than the purpose.
    if (*purpose != kProbePurpose && *purpose != kMediaPurpose) {
        return invalid(kPeerSignal, "purpose must be \"probe\" or \"media\"");
    }
    message.targetNodeId = *target;
    message.connectionId = *connection;
    message.purpose = *purpose;
    // The payload object is stored as it is; its contents are not checked here.
    message.payload = payload.toObject();
    // selectionId is optional here, unlike in SelectParent; an absent one becomes empty.
    message.selectionId = readText(object.value(QLatin1String("selectionId")));
    return {message, {}, {}};
}

} // namespace

QString printable(const QString& text, qsizetype maxChars) {
    // Cuts to maxChars UTF-16 units first, then replaces control characters and line or paragraph
    // separators with '?'. So "a\nb" becomes "a?b", and the length never grows.
    QString result = text.left(maxChars);
    for (QChar& c : result) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Separator_Line ||
            c.category() == QChar::Separator_Paragraph) {
            c = QLatin1Char('?');
        }
    }
    return result;
}

ClientMessageRead readClientMessage(const QByteArray& utf8) {
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        // The error text includes Qt's description and the byte offset where parsing stopped.
        return failure(
            kInvalidJson,
            QStringLiteral("not JSON: %1 at offset %2").arg(parseError.errorString()).arg(parseError.offset));
    }
    if (!document.isObject()) {
        return failure(kInvalidJson, QStringLiteral("a message must be a JSON object"));
    }
    const QJsonObject object = document.object();
    const QJsonValue protocol = object.value(QLatin1String("protocol"));
    // protocol must be a JSON number equal to kProtocolVersion. A missing field, or one sent as a
    // string, is rejected as unsupported rather than invalid.
    if (!protocol.isDouble() || protocol.toInteger(-1) != kProtocolVersion) {
        return failure(kUnsupportedProtocol,
                       QStringLiteral("this server speaks protocol %1").arg(kProtocolVersion));
    }
    const QString type = readText(object.value(QLatin1String("type")));
    ClientMessage message;
    // The whole object is kept in raw alongside the parsed fields.
    message.raw = object;
    if (type == kCreateRoom) {
        return readCreateRoom(object, std::move(message));
    }
    if (type == kJoinRoom) {
        return readJoinRoom(object, std::move(message));
    }
    if (type == kSelectParent) {
        return readSelectParent(object, std::move(message));
    }
    if (type == kLinkReady || type == kLinkFailed) {
        return readLink(object, std::move(message), type == kLinkFailed);
    }
    if (type == kPeerSignal) {
        return readPeerSignal(object, std::move(message));
    }
    // The unknown type is quoted in the error, cleaned and cut to 64 characters.
    return failure(kUnknownType, QStringLiteral("unknown message type \"%1\"").arg(printable(type, 64)));
}

} // namespace quor
