#include "signaling/star/RoomHostSession.h"

#include "signaling/SignalingConstants.h"
#include "signaling/star/StarProtocol.h"
#include "transport/WebRtcSignal.h"

#include <QSslConfiguration>
#include <QWebSocketProtocol>

namespace quor {

using namespace quor::star;

RoomHostSession::RoomHostSession(QObject* parent)
    : QObject(parent)
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_reconnectBaseDelay(kDefaultReconnectBaseDelay) {
    qRegisterMetaType<RoomHostSession::State>();

    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &RoomHostSession::onReconnectTimer);
    m_socket.setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    m_socket.setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);

    connect(&m_socket, &QWebSocket::connected, this, &RoomHostSession::onConnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { handleTextMessage(text.toUtf8()); });
    connect(&m_socket, &QWebSocket::disconnected, this, &RoomHostSession::onDisconnected);
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &RoomHostSession::onSocketError);
    connect(&m_socket, &QWebSocket::sslErrors, this, &RoomHostSession::onSslErrors);
    connect(&m_socket, &QWebSocket::stateChanged, this, &RoomHostSession::onSocketStateChanged);
}

RoomHostSession::~RoomHostSession() {
    // No handler may run while the session is half destroyed; the server learns of the departure
    // from the dropped connection.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

QJsonObject RoomHostSession::makeCreateRoomMessage(const QString& quality, const QString& roomCode,
                                                   const QString& resumeToken) {
    QJsonObject message{{QLatin1String("type"), kCreateRoom},
                        {QLatin1String("protocol"), kProtocolVersion},
                        {QLatin1String("role"), kHostRole}};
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
    if (m_state != State::Disconnected) {
        // Start afresh: the old room ends here rather than being resumed under new settings.
        m_leaving = true;
        m_reconnectTimer.stop();
        m_socket.abort();
        if (m_state != State::Disconnected)
            onDisconnected();
    }
    m_hostSettings = settings;
    m_roomCode.clear();
    m_resumeToken.clear();
    m_lastError.clear();
    m_useTls = useTls;
    m_fatal = false;
    m_leaving = false;
    m_reconnectAttempts = 0;

    m_url = QUrl();
    m_url.setScheme(useTls ? QStringLiteral("wss") : QStringLiteral("ws"));
    m_url.setHost(serverHost.trimmed());
    m_url.setPort(serverPort);
    m_url.setPath(signaling::kSignalingPath);

    setState(State::Connecting);
    Q_EMIT runningChanged(true);
    openSocket();
}

void RoomHostSession::leave() {
    m_leaving = true;
    m_reconnectTimer.stop();
    switch (m_socket.state()) {
    case QAbstractSocket::UnconnectedState:
        onDisconnected();
        break;
    case QAbstractSocket::ConnectedState:
        m_socket.close(QWebSocketProtocol::CloseCodeNormal, kLeavingReason);
        break;
    default:
        // close() on a socket that is still connecting reports a spurious error first.
        m_socket.abort();
        break;
    }
}

void RoomHostSession::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void RoomHostSession::log(const QString& message) {
    Q_EMIT logMessage(message);
}

void RoomHostSession::send(const QJsonObject& message) {
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_socket.sendTextMessage(toWireText(message));
}

void RoomHostSession::openSocket() {
    if (m_useTls) {
        // Read at every attempt, so that a CA trusted meanwhile counts at the next one.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_socket.setSslConfiguration(configuration);
    }
    m_socket.open(m_url);
}

void RoomHostSession::onConnected() {
    log(m_useTls ? QStringLiteral("WSS 已建立，信令服务器证书验证成功")
                 : QStringLiteral("测试用 WS 连接已建立"));
    if (m_state == State::Connecting)
        greet();
}

void RoomHostSession::greet() {
    setState(State::CreatingRoom);
    log(QStringLiteral("已连接信令服务器，正在创建房间"));
    send(makeCreateRoomMessage(m_hostSettings.quality, m_roomCode, m_resumeToken));
}

void RoomHostSession::onSocketError(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError || m_leaving)
        return;
    m_lastError = m_socket.errorString();
    log(QStringLiteral("信令服务器连接错误：%1").arg(m_lastError));
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

void RoomHostSession::onSslErrors(const QList<QSslError>& errors) {
    if (!m_useTls || m_leaving)
        return;
    QStringList texts;
    texts.reserve(errors.size());
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    m_lastError = QStringLiteral("TLS 证书验证失败：%1").arg(texts.join(QStringLiteral("; ")));
    log(m_lastError);
    // Never ignored: the attempt ends here and the back-off tries again.
    m_socket.abort();
}

void RoomHostSession::onSocketStateChanged(QAbstractSocket::SocketState socketState) {
    if (socketState == QAbstractSocket::UnconnectedState && m_state != State::Disconnected)
        onDisconnected();
}

void RoomHostSession::failFatally(const QString& text) {
    if (m_fatal)
        return;
    m_fatal = true;
    m_reconnectTimer.stop();
    m_lastError = text;
    log(text);
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        onDisconnected();
        return;
    }
    m_socket.abort();
    if (m_state != State::Disconnected)
        onDisconnected();
}

void RoomHostSession::onDisconnected() {
    if (m_state == State::Disconnected)
        return;
    const bool wasLeaving = m_leaving;
    m_leaving = false;
    clearViewers();
    // A receiver of the viewer signals may have ended the session meanwhile (leave() runs this
    // handling again to its end); carrying on would reconnect and create a new room.
    if (m_state == State::Disconnected)
        return;
    if (m_fatal || wasLeaving) {
        endRoom();
        setState(State::Disconnected);
        Q_EMIT runningChanged(false);
        log(m_fatal ? QStringLiteral("信令会话已进入致命错误状态，停止自动重连")
                    : QStringLiteral("已关闭信令房间"));
        return;
    }
    setState(State::Connecting);
    log(QStringLiteral("信令连接中断，正在自动重连"));
    scheduleReconnect();
}

void RoomHostSession::scheduleReconnect() {
    // Receivers of the signals above may have left, failed or restarted the session.
    if (m_leaving || m_fatal || m_state != State::Connecting || m_reconnectTimer.isActive())
        return;
    const std::chrono::milliseconds delay = reconnectDelay(m_reconnectBaseDelay, m_reconnectAttempts);
    ++m_reconnectAttempts;
    log(QStringLiteral("将在 %1 毫秒后重试信令连接").arg(delay.count()));
    m_reconnectTimer.start(delay);
}

void RoomHostSession::onReconnectTimer() {
    if (m_leaving || m_url.isEmpty())
        return;
    setState(State::Connecting);
    openSocket();
}

void RoomHostSession::handleTextMessage(const QByteArray& utf8) {
    const ServerEnvelope envelope = readServerEnvelope(utf8);
    if (envelope.status == ServerEnvelope::Status::InvalidMessage) {
        failFatally(QStringLiteral("信令服务器返回无效消息"));
        return;
    }
    if (envelope.status == ServerEnvelope::Status::IncompatibleProtocol) {
        failFatally(QStringLiteral("信令服务器协议不兼容"));
        return;
    }
    const QString& type = envelope.type;
    if (type == kError) {
        const ServerError error = readServerError(envelope.object);
        Q_EMIT signalingError(error.code, error.message);
        failFatally(error.failureText());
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
    if (m_state != State::CreatingRoom) {
        failFatally(QStringLiteral("信令服务器返回了意外的房间回执"));
        return;
    }
    const bool resuming = holdsRoom();
    if ((type == kRoomResumed) != resuming) {
        failFatally(QStringLiteral("信令服务器返回的房间回执阶段不匹配"));
        return;
    }
    const QString code = readText(message, QLatin1String("roomCode"));
    const QString token = readText(message, QLatin1String("resumeToken"));
    if (!isRoomCode(code) || (resuming && code != m_roomCode) || token.isEmpty()) {
        failFatally(QStringLiteral("信令服务器返回无效房间回执"));
        return;
    }
    m_roomCode = code;
    m_resumeToken = token;
    m_reconnectAttempts = 0;
    setState(State::Active);
    if (resuming) {
        log(QStringLiteral("房间连接已恢复，房间号：%1").arg(m_roomCode));
        return;
    }
    log(QStringLiteral("房间创建成功，房间号：%1").arg(m_roomCode));
    Q_EMIT roomCreated(m_roomCode);
}

void RoomHostSession::handleViewerJoined(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    if (id <= 0)
        return;
    const auto viewerId = quint64(id);
    const QJsonObject hello = readObject(message, QLatin1String("hello"));
    if (!isValidHello(hello)) {
        send(makeViewerRelayMessage(viewerId, makeErrorMessage(QStringLiteral("客户端协议不兼容"))));
        return;
    }
    if (m_viewers.contains(viewerId))
        return;
    m_viewers.insert(viewerId);
    // The welcome leaves before the signals: whatever the WebRTC side sends in answer must reach the
    // viewer after it.
    send(makeViewerRelayMessage(viewerId, makeWelcomeMessage(m_hostSettings)));
    log(QStringLiteral("Viewer %1 已通过房间加入").arg(viewerId));
    Q_EMIT viewerCountChanged(viewerCount());
    Q_EMIT viewerReadyWithHello(viewerId, hello);
    Q_EMIT viewerReady(viewerId);
}

void RoomHostSession::handleViewerLeft(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    if (id <= 0 || !m_viewers.remove(quint64(id)))
        return;
    log(QStringLiteral("Viewer %1 已离开房间").arg(id));
    Q_EMIT viewerDisconnected(qulonglong(id));
    Q_EMIT viewerCountChanged(viewerCount());
}

void RoomHostSession::handleRelay(const QJsonObject& message) {
    const qint64 id = readViewerId(message);
    const QJsonObject payload = readObject(message, QLatin1String("payload"));
    if (id <= 0 || !m_viewers.contains(quint64(id)) || !WebRtcSignal::isWebRtcSignal(payload))
        return;
    Q_EMIT webRtcSignalReceived(qulonglong(id), payload);
}

void RoomHostSession::sendWebRtcSignal(qulonglong viewerId, QJsonObject message) {
    if (m_state != State::Active || !m_viewers.contains(viewerId) || !WebRtcSignal::isWebRtcSignal(message))
        return;
    send(makeViewerRelayMessage(viewerId, message));
}

void RoomHostSession::clearViewers() {
    const QSet<quint64> former = std::exchange(m_viewers, {});
    for (const quint64 viewerId : former)
        Q_EMIT viewerDisconnected(viewerId);
    Q_EMIT viewerCountChanged(0);
}

void RoomHostSession::endRoom() {
    if (m_roomCode.isEmpty())
        return;
    m_roomCode.clear();
    m_resumeToken.clear();
    Q_EMIT roomClosed();
}

} // namespace quor
