/*
 * Reads and checks the protocol 3 messages that both sessions receive. readServerEnvelope parses a
 * frame and checks its protocol number before its type is trusted. The small readers turn each key
 * into a value, or into a neutral fallback when the key is missing or of another kind. The checks
 * (room code, hello, welcome) compare those values with the header's constants. No function here
 * keeps state; each result depends only on its arguments.
 */
#include "signaling/star/StarProtocol.h"

#include "signaling/WireFieldReader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <algorithm>

namespace quor::star {

// The attempt count is clamped to 0..kMaxReconnectDoublings before the shift, so a negative count
// or a long run of failures cannot overflow it. With a base of 500 ms, attempts 0, 1, 4 and 9 give
// 500, 1000, 8000 and 8000 ms.
std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts) {
    return base * (1 << std::clamp(attempts, 0, kMaxReconnectDoublings));
}

QString toWireText(const QJsonObject& message) {
    return QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact));
}

// Text that does not parse, or JSON that is not an object, keeps the default InvalidMessage status
// and an empty object. An object whose protocol is not 3 is IncompatibleProtocol; a missing key
// reads as -1, so it counts here too. Such an envelope keeps its object but no type.
ServerEnvelope readServerEnvelope(const QByteArray& utf8) {
    ServerEnvelope envelope;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return envelope;
    envelope.object = document.object();
    if (readProtocol(envelope.object) != kProtocolVersion) {
        envelope.status = ServerEnvelope::Status::IncompatibleProtocol;
        return envelope;
    }
    // Valid only says that the protocol matched. The type may still be empty, and the viewer's
    // dispatch then fails it as an unsupported message.
    envelope.status = ServerEnvelope::Status::Valid;
    envelope.type = readText(envelope.object, QLatin1String("type"));
    return envelope;
}

QString readText(const QJsonObject& object, QLatin1String key) {
    return wire::readText(object.value(key));
}

int readProtocol(const QJsonObject& object) {
    return wire::readSmallInteger(object.value(QLatin1String("protocol")), -1);
}

qint64 readViewerId(const QJsonObject& object) {
    // When the wire reader gives no whole number, the id falls back to 0.
    return wire::readWholeNumber(object.value(QLatin1String("viewerId"))).value_or(0);
}

int readCount(const QJsonObject& object, QLatin1String key) {
    return wire::readSmallInteger(object.value(key), 0);
}

QJsonObject readObject(const QJsonObject& object, QLatin1String key) {
    const QJsonValue value = object.value(key);
    return value.isObject() ? value.toObject() : QJsonObject();
}

// The bracketed code appears only when the server sent a non-empty "code"; otherwise only the
// message is shown.
QString ServerError::failureText() const {
    if (code.isEmpty())
        return QStringLiteral("信令服务器错误：%1").arg(message);
    return QStringLiteral("信令服务器错误 [%1]：%2").arg(code, message);
}

ServerError readServerError(const QJsonObject& object) {
    ServerError error;
    error.code = readText(object, QLatin1String("code"));
    const QJsonValue message = object.value(QLatin1String("message"));
    // A "message" that is missing or not a string gives the fixed refusal text, so the failure
    // still carries a readable reason.
    error.message = message.isString() ? message.toString() : QStringLiteral("信令服务器拒绝请求");
    return error;
}

// The size is counted in UTF-16 units and checked first. "012345" passes, while "12345", "1234567"
// or any full-width digit fail.
bool isRoomCode(const QString& text) {
    return text.size() == kRoomCodeLength &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

bool isValidHello(const QJsonObject& hello) {
    return readText(hello, QLatin1String("type")) == kHello && readProtocol(hello) == kProtocolVersion &&
           readText(hello, QLatin1String("role")) == kViewerRole &&
           readText(hello, QLatin1String("mediaTransport")) == kMediaTransport;
}

// The kind is checked first, so a payload that is not a protocol 3 welcome reports KindMismatch
// even when its media keys also differ. After that, the transport, both codecs, 48000 Hz and 2
// channels must all match.
WelcomeCheck checkWelcome(const QJsonObject& welcome) {
    if (readText(welcome, QLatin1String("type")) != kWelcome || readProtocol(welcome) != kProtocolVersion)
        return WelcomeCheck::KindMismatch;
    const bool mediaMatches = readText(welcome, QLatin1String("mediaTransport")) == kMediaTransport &&
                              readText(welcome, QLatin1String("videoCodec")) == kVideoCodec &&
                              readText(welcome, QLatin1String("audioCodec")) == kAudioCodec &&
                              readCount(welcome, QLatin1String("audioSampleRate")) == kAudioSampleRate &&
                              readCount(welcome, QLatin1String("audioChannels")) == kAudioChannels;
    return mediaMatches ? WelcomeCheck::Valid : WelcomeCheck::MediaMismatch;
}

} // namespace quor::star
