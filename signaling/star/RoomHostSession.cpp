/*
 * Runs the host's side of the room protocol on top of a StarConnection, which owns the socket and
 * calls back through greet, messageReceived and connectionGone. greet asks for a room: a new one
 * when no code and token are held, otherwise a resume. A valid receipt makes the session Active,
 * and only then are viewer joins, leaves and relays handled. A plain loss clears the viewers and
 * reconnects to resume the room, while a fatal error or leaving ends it.
 */
#include "signaling/star/RoomHostSession.h"

#include "signaling/star/StarProtocol.h"
#include "transport/WebRtcSignal.h"

namespace quor {

using namespace quor::star;

// These texts are what the connection logs on a loss, before each retry and at the end.
// quietWhileLeaving silences socket and TLS error reports once a leave has begun.
RoomHostSession::RoomHostSession(QObject* parent)
    : QObject(parent)
    , m_connection(*this, StarConnection::Behaviour{
                              .lostText = QStringLiteral("信令连接中断，正在自动重连"),
                              .retryText = QStringLiteral("将在 %1 毫秒后重试信令连接"),
                              .leaveText = QStringLiteral("已关闭信令房间"),
                              .quietWhileLeaving = true,
                          }) {
    // Registers State with the meta-type system so stateChanged can carry it over queued
    // connections.
    qRegisterMetaType<RoomHostSession::State>();
}

RoomHostSession::~RoomHostSession() = default;

QJsonObject RoomHostSession::makeCreateRoomMessage(const QString& quality, const QString& roomCode,
                                                   const QString& resumeToken) {
    QJsonObject message{{QLatin1String("type"), kCreateRoom},
                        {QLatin1String("protocol"), kProtocolVersion},
                        {QLatin1String("role"), kHostRole}};
    // A resume needs both the code and the token. With either one empty, the message asks for a
    // new room at the requested quality instead.
    if (!roomCode.isEmpty() && !resumeToken.isEmpty()) {
        message.insert(QLatin1String("roomCode"), roomCode);
        message.insert(QLatin1String("resumeToken"), resumeToken);
    } else {
        message.insert(QLatin1String("requestedQuality"), quality);
    }
    return message;
}

QJsonObject RoomHostSession::makeWelcomeMessage(const RoomNodeSession::HostSettings& settings) {
    return QJsonObject{{QLatin1String("type"), kWelcome},
                       {QLatin1String("protocol"), kProtocolVersion},
                       {QLatin1String("quality"), settings.quality},
                       {QLatin1String("videoBitrateKbps"), settings.bitrateKbps},
                       {QLatin1String("mediaTransport"), kMediaTransport},
                       {QLatin1String("videoCodec"), kVideoCodec},
                       {QLatin1String("audioCodec"), kAudioCodec},
                       {QLatin1String("audioSampleRate"), kAudioSampleRate},
                       {QLatin1String("audioChannels"), kAudioChannels}};
}

QJsonObject RoomHostSession::makeErrorMessage(const QString& message) {
    // A refusal may be all that a viewer of another protocol version understands, so it carries no
    // protocol number of its own.
    return QJsonObject{{QLatin1String("type"), kError}, {QLatin1String("message"), message}};
}

QJsonObject RoomHostSession::makeRelayMessage(const QJsonObject& payload) {
    return QJsonObject{{QLatin1String("type"), kRelay},
                       {QLatin1String("protocol"), kProtocolVersion},
                       {QLatin1String("payload"), payload}};
}

QJsonObject RoomHostSession::makeViewerRelayMessage(qulonglong viewerId, const QJsonObject& payload) {
    QJsonObject message = makeRelayMessage(payload);
    message.insert(QLatin1String("viewerId"), qint64(viewerId));
    return message;
}

bool RoomHostSession::parseViewerHello(const QJsonObject& hello) {
    return isValidHello(hello);
}

void RoomHostSession::startHost(const QString& serverHost, quint16 serverPort,
                                const RoomNodeSession::HostSettings& settings, bool useTls) {
    // Start afresh: the old room ends here rather than being resumed under new settings.
    if (m_state != State::Disconnected)
        m_connection.abandon();
    m_hostSettings = settings;
    m_roomCode.clear();
    m_resumeToken.clear();
    // reset() clears the fatal and leaving flags and the retry count, and builds the new URL.
    m_connection.reset(serverHost, serverPort, useTls);

    setState(State::Connecting);
    Q_EMIT runningChanged(true);
    m_connection.open();
}

void RoomHostSession::leave() {
    m_connection.leave();
}

void RoomHostSession::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void RoomHostSession::greet() {
    setState(State::CreatingRoom);
    log(QStringLiteral("已连接信令服务器，正在创建房间"));
    // After a reconnection, m_roomCode and m_resumeToken still hold the room, so this becomes a
    // resume request.
    m_connection.send(makeCreateRoomMessage(m_hostSettings.quality, m_roomCode, m_resumeToken));
}

void RoomHostSession::connectionGone() {
    if (m_state == State::Disconnected)
        return;
    const bool wasLeaving = m_connection.takeLeaving();
    // Viewers are dropped on every loss, so after a resume each one must join again to be
    // welcomed.
    clearViewers();
    // A receiver of the viewer signals may have ended the session meanwhile (leave() runs this
    // handling again to its end); carrying on would reconnect and create a new room.
    if (m_state == State::Disconnected)
        return;
    // A fatal error or a leave ends the room for good. Any other loss keeps the code and token so
    // that reconnectLater can resume the room.
    if (m_connection.isFatal() || wasLeaving) {
        endRoom();
        setState(State::Disconnected);
        Q_EMIT runningChanged(false);
        log(m_connection.endText());
        return;
    }
    m_connection.reconnectLater();
}

void RoomHostSession::messageReceived(const ServerEnvelope& envelope) {
    const QString& type = envelope.type;
    // Every server error is fatal for the connection, after signalingError has carried its code
    // and message.
    if (type == kError) {
        const ServerError error = readServerError(envelope.object);
        Q_EMIT signalingError(error.code, error.message);
        m_connection.failFatally(error.failureText());
        return;
    }
    if (type == kRoomCreated || type == kRoomResumed) {
        handleRoomReceipt(type, envelope.object);
        return;
    }
    // Viewer traffic belongs to an established room; before that it is stale and ignored.
    if (m_state != State::Active)
        return;
    if (type == kViewerJoined)
        handleViewerJoined(envelope.object);
    else if (type == kViewerLeft)
        handleViewerLeft(envelope.object);
    else if (type == kRelay)
        handleRelay(envelope.object);
}

void RoomHostSession::handleRoomReceipt(const QString& type, const QJsonObject& message) {
    // A receipt is expected only right after greet; an unsolicited or second one fails the
    // connection.
    if (m_state != State::CreatingRoom) {
        m_connection.failFatally(QStringLiteral("信令服务器返回了意外的房间回执"));
        return;
    }
    const bool resuming = holdsRoom();
    // The receipt must match the request: room-resumed exactly when a code and token were held,
    // room-created otherwise.
    if ((type == kRoomResumed) != resuming) {
        m_connection.failFatally(QStringLiteral("信令服务器返回的房间回执阶段不匹配"));
        return;
    }
    const QString code = readText(message, QLatin1String("roomCode"));
    const QString token = readText(message, QLatin1String("resumeToken"));
    // A resume must return the same room code, and every receipt needs a non-empty resume token.
    if (!isRoomCode(code) || (resuming && code != m_roomCode) || token.isEmpty()) {
        m_connection.failFatally(QStringLiteral("信令服务器返回无效房间回执"));
        return;
    }
    m_roomCode = code;
    m_resumeToken = token;
    m_connection.resetBackoff();
    setState(State::Active);
    // roomCreated is emitted only for a new room; a resume reaches receivers only as the state
    // change.
    if (resuming) {
        log(QStringLiteral("房间连接已恢复，房间号：%1").arg(m_roomCode));
        return;
    }
    log(QStringLiteral("房间创建成功，房间号：%1").arg(m_roomCode));
    Q_EMIT roomCreated(m_roomCode);
}

void RoomHostSession::handleViewerJoined(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    // Only positive ids are accepted; zero and negatives are dropped without a reply.
    if (id <= 0)
        return;
    const auto viewerId = quint64(id);
    const QJsonObject hello = readObject(message, QLatin1String("hello"));
    // An incompatible viewer gets a relayed error and is not added, so its later relays are
    // dropped.
    if (!isValidHello(hello)) {
        m_connection.send(
            makeViewerRelayMessage(viewerId, makeErrorMessage(QStringLiteral("客户端协议不兼容"))));
        return;
    }
    // A repeated join from a welcomed viewer sends no second welcome.
    if (m_viewers.contains(viewerId))
        return;
    m_viewers.insert(viewerId);
    // The welcome leaves before the signals: whatever the WebRTC side sends in answer must reach the
    // viewer after it.
    m_connection.send(makeViewerRelayMessage(viewerId, makeWelcomeMessage(m_hostSettings)));
    log(QStringLiteral("Viewer %1 已通过房间加入").arg(viewerId));
    Q_EMIT viewerCountChanged(viewerCount());
    Q_EMIT viewerReadyWithHello(viewerId, hello);
    Q_EMIT viewerReady(viewerId);
}

void RoomHostSession::handleViewerLeft(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    // remove() returns false for a viewer that was never welcomed, so an unknown leave emits
    // nothing.
    if (id <= 0 || !m_viewers.remove(quint64(id)))
        return;
    log(QStringLiteral("Viewer %1 已离开房间").arg(id));
    Q_EMIT viewerDisconnected(qulonglong(id));
    Q_EMIT viewerCountChanged(viewerCount());
}

void RoomHostSession::handleRelay(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    const QJsonObject payload = readObject(message, QLatin1String("payload"));
    // Only welcomed viewers' WebRTC payloads pass, so nothing from a refused or departed viewer
    // reaches the WebRTC side.
    if (id <= 0 || !m_viewers.contains(quint64(id)) || !WebRtcSignal::isWebRtcSignal(payload))
        return;
    Q_EMIT webRtcSignalReceived(qulonglong(id), payload);
}

void RoomHostSession::sendWebRtcSignal(qulonglong viewerId, QJsonObject message) {
    // The outgoing direction has the same guard: nothing is sent outside Active or to a viewer not
    // welcomed on this connection.
    if (m_state != State::Active || !m_viewers.contains(viewerId) || !WebRtcSignal::isWebRtcSignal(message))
        return;
    m_connection.send(makeViewerRelayMessage(viewerId, message));
}

void RoomHostSession::clearViewers() {
    // The set is swapped out before the signals, so a receiver that reads viewerCount already sees
    // zero.
    const QSet<quint64> former = std::exchange(m_viewers, {});
    for (const quint64 viewerId : former)
        Q_EMIT viewerDisconnected(viewerId);
    Q_EMIT viewerCountChanged(0);
}

void RoomHostSession::endRoom() {
    // With no room code there is no room to close, so roomClosed is not emitted twice or for a
    // room that never got a receipt.
    if (m_roomCode.isEmpty())
        return;
    m_roomCode.clear();
    m_resumeToken.clear();
    Q_EMIT roomClosed();
}

} // namespace quor
