#include "signaling/star/ViewerSession.h"

#include "signaling/SignalingConstants.h"
#include "signaling/star/RoomHostSession.h"
#include "signaling/star/StarProtocol.h"
#include "transport/WebRtcSignal.h"

#include <QSslConfiguration>
#include <QWebSocketProtocol>

namespace quor {

using namespace quor::star;

ViewerSession::ViewerSession(QObject* parent)
    : QObject(parent)
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_reconnectBaseDelay(kDefaultReconnectBaseDelay) {
    qRegisterMetaType<ViewerSession::State>();

    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &ViewerSession::onReconnectTimer);
    m_socket.setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    m_socket.setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);

    connect(&m_socket, &QWebSocket::connected, this, &ViewerSession::onConnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString& text) { handleTextMessage(text.toUtf8()); });
    connect(&m_socket, &QWebSocket::disconnected, this, &ViewerSession::onDisconnected);
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &ViewerSession::onSocketError);
    connect(&m_socket, &QWebSocket::sslErrors, this, &ViewerSession::onSslErrors);
    connect(&m_socket, &QWebSocket::stateChanged, this, &ViewerSession::onSocketStateChanged);
}

ViewerSession::~ViewerSession() {
    // No handler may run while the session is half destroyed; the server learns of the departure
    // from the dropped connection.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

QJsonObject ViewerSession::makeHello(const QString& displayName) {
    QJsonObject hello{{QLatin1String("type"), kHello},
                      {QLatin1String("protocol"), kProtocolVersion},
                      {QLatin1String("role"), kViewerRole},
                      {QLatin1String("client"), kClientName},
                      {QLatin1String("mediaTransport"), kMediaTransport}};
    const QString name = displayName.trimmed();
    if (!name.isEmpty())
        hello.insert(QLatin1String("displayName"), name);
    return hello;
}

QJsonObject ViewerSession::makeJoinRoomMessage(const QString& roomCode, const QString& displayName) {
    return QJsonObject{{QLatin1String("type"), kJoinRoom},
                       {QLatin1String("protocol"), kProtocolVersion},
                       {QLatin1String("role"), kViewerRole},
                       {QLatin1String("roomCode"), roomCode},
                       {QLatin1String("hello"), makeHello(displayName)}};
}

void ViewerSession::joinRoom(const QString& serverHost, quint16 serverPort, const QString& roomCode,
                             bool useTls, const QString& displayName) {
    if (m_state != State::Disconnected) {
        m_leaving = true;
        m_reconnectTimer.stop();
        m_socket.abort();
        if (m_state != State::Disconnected)
            onDisconnected();
    }
    m_roomCode = roomCode.trimmed();
    m_displayName = displayName;
    m_useTls = useTls;
    m_fatal = false;
    m_leaving = false;
    m_joined = false;
    m_reconnectAttempts = 0;

    m_url = QUrl();
    m_url.setScheme(useTls ? QStringLiteral("wss") : QStringLiteral("ws"));
    m_url.setHost(serverHost.trimmed());
    m_url.setPort(serverPort);
    m_url.setPath(signaling::kSignalingPath);

    setState(State::Connecting);
    openSocket();
}

void ViewerSession::leave() {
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

void ViewerSession::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void ViewerSession::log(const QString& message) {
    Q_EMIT logMessage(message);
}

void ViewerSession::send(const QJsonObject& message) {
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_socket.sendTextMessage(toWireText(message));
}

void ViewerSession::openSocket() {
    if (m_useTls) {
        // Read at every attempt, so that a CA trusted meanwhile counts at the next one.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_socket.setSslConfiguration(configuration);
    }
    m_socket.open(m_url);
}

void ViewerSession::onConnected() {
    log(m_useTls ? QStringLiteral("WSS 已建立，信令服务器证书验证成功")
                 : QStringLiteral("测试用 WS 连接已建立"));
    if (m_state == State::Connecting)
        greet();
}

void ViewerSession::greet() {
    setState(State::Handshaking);
    log(QStringLiteral("已连接信令服务器，正在加入房间 %1").arg(m_roomCode));
    send(makeJoinRoomMessage(m_roomCode, m_displayName));
}

void ViewerSession::onSocketError(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    log(QStringLiteral("信令服务器连接错误：%1").arg(m_socket.errorString()));
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

void ViewerSession::onSslErrors(const QList<QSslError>& errors) {
    if (!m_useTls)
        return;
    QStringList texts;
    texts.reserve(errors.size());
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    log(QStringLiteral("TLS 证书验证失败：%1").arg(texts.join(QStringLiteral("; "))));
    // Never ignored: the attempt ends here and the back-off tries again.
    m_socket.abort();
}

void ViewerSession::onSocketStateChanged(QAbstractSocket::SocketState socketState) {
    if (socketState == QAbstractSocket::UnconnectedState && m_state != State::Disconnected)
        onDisconnected();
}

void ViewerSession::failFatally(const QString& text) {
    if (m_fatal)
        return;
    m_fatal = true;
    m_leaving = false;
    m_reconnectTimer.stop();
    log(text);
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        onDisconnected();
        return;
    }
    m_socket.abort();
    if (m_state != State::Disconnected)
        onDisconnected();
}

void ViewerSession::onDisconnected() {
    if (m_state == State::Disconnected)
        return;
    m_joined = false;
    if (m_fatal || m_leaving) {
        setState(State::Disconnected);
        log(m_fatal ? QStringLiteral("信令会话已进入致命错误状态，停止自动重连")
                    : QStringLiteral("已离开信令房间"));
        return;
    }
    setState(State::Connecting);
    log(QStringLiteral("连接中断，正在自动重连"));
    scheduleReconnect();
}

void ViewerSession::scheduleReconnect() {
    // Receivers of the signals above may have left, failed or restarted the session.
    if (m_leaving || m_fatal || m_state != State::Connecting || m_reconnectTimer.isActive())
        return;
    const std::chrono::milliseconds delay = reconnectDelay(m_reconnectBaseDelay, m_reconnectAttempts);
    ++m_reconnectAttempts;
    log(QStringLiteral("将在 %1 毫秒后重试连接").arg(delay.count()));
    m_reconnectTimer.start(delay);
}

void ViewerSession::onReconnectTimer() {
    if (m_leaving)
        return;
    setState(State::Connecting);
    openSocket();
}

void ViewerSession::handleTextMessage(const QByteArray& utf8) {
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
        failFatally(readServerError(envelope.object).failureText());
    } else if (type == kRoomJoined) {
        handleRoomJoined(envelope.object);
    } else if (type == kRoomClosed) {
        log(QStringLiteral("Host 已关闭房间"));
        leave();
    } else if (type == kRelay) {
        const QJsonObject payload = readObject(envelope.object, QLatin1String("payload"));
        if (payload.isEmpty())
            failFatally(QStringLiteral("信令服务器返回空的转发消息"));
        else
            handleHostMessage(payload);
    } else {
        failFatally(QStringLiteral("信令服务器返回不支持的消息"));
    }
}

void ViewerSession::handleRoomJoined(const QJsonObject& message) {
    if (m_state != State::Handshaking || m_joined ||
        readText(message, QLatin1String("roomCode")) != m_roomCode) {
        failFatally(QStringLiteral("信令服务器返回无效加入房间回执"));
        return;
    }
    m_joined = true;
    log(QStringLiteral("已加入房间，等待 Host 确认"));
}

void ViewerSession::handleHostMessage(const QJsonObject& payload) {
    if (readText(payload, QLatin1String("type")) == kError) {
        log(QStringLiteral("Host 拒绝连接：%1").arg(readText(payload, QLatin1String("message"))));
        leave();
        return;
    }
    if (m_state == State::Connected && WebRtcSignal::isWebRtcSignal(payload)) {
        Q_EMIT webRtcSignalReceived(payload);
        return;
    }
    switch (checkWelcome(payload)) {
    case WelcomeCheck::KindMismatch:
        log(QStringLiteral("Host 协议不兼容"));
        leave();
        return;
    case WelcomeCheck::MediaMismatch:
        log(QStringLiteral("Host 音频参数不兼容"));
        leave();
        return;
    case WelcomeCheck::Valid:
        acceptWelcome(payload);
        return;
    }
}

void ViewerSession::acceptWelcome(const QJsonObject& welcome) {
    const QString quality = readText(welcome, QLatin1String("quality"));
    const int bitrateKbps = readCount(welcome, QLatin1String("videoBitrateKbps"));
    m_reconnectAttempts = 0;
    setState(State::Connected);
    Q_EMIT sessionParametersReceived(quality, bitrateKbps);
    log(QStringLiteral("握手成功，媒体参数：%1，%2 Kbps，WebRTC H.264/Opus").arg(quality).arg(bitrateKbps));
}

void ViewerSession::sendWebRtcSignal(QJsonObject message) {
    if (m_state != State::Connected || !WebRtcSignal::isWebRtcSignal(message))
        return;
    send(RoomHostSession::makeRelayMessage(message));
}

} // namespace quor
