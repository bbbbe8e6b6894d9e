#include "signaling/star/StarConnection.h"

#include "signaling/SignalingConstants.h"

#include <QSslConfiguration>
#include <QStringList>
#include <QWebSocketProtocol>

namespace quor {

using namespace quor::star;

StarConnection::StarConnection(Owner& owner, Behaviour behaviour)
    : m_owner(owner)
    , m_behaviour(std::move(behaviour))
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_reconnectBaseDelay(kDefaultReconnectBaseDelay) {
    m_reconnectTimer.setSingleShot(true);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &StarConnection::onReconnectTimer);
    m_socket.setMaxAllowedIncomingFrameSize(kMaxIncomingBytes);
    m_socket.setMaxAllowedIncomingMessageSize(kMaxIncomingBytes);

    connect(&m_socket, &QWebSocket::connected, this, &StarConnection::onConnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &StarConnection::onTextMessage);
    connect(&m_socket, &QWebSocket::disconnected, this, [this] { m_owner.connectionGone(); });
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &StarConnection::onSocketError);
    connect(&m_socket, &QWebSocket::sslErrors, this, &StarConnection::onSslErrors);
    connect(&m_socket, &QWebSocket::stateChanged, this, &StarConnection::onSocketStateChanged);
}

StarConnection::~StarConnection() {
    // The owner is being destroyed: no handler may reach it any more. The server learns of the
    // departure from the dropped connection.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

void StarConnection::reset(const QString& serverHost, quint16 serverPort, bool useTls) {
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
}

void StarConnection::open() {
    if (m_useTls) {
        // Read at every attempt, so that a CA trusted meanwhile counts at the next one.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_socket.setSslConfiguration(configuration);
    }
    m_socket.open(m_url);
}

void StarConnection::abandon() {
    m_leaving = true;
    m_reconnectTimer.stop();
    m_socket.abort();
    // A socket that was already down reports nothing, yet the old session must still end.
    m_owner.connectionGone();
}

void StarConnection::leave() {
    m_leaving = true;
    m_reconnectTimer.stop();
    switch (m_socket.state()) {
    case QAbstractSocket::UnconnectedState:
        m_owner.connectionGone();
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

void StarConnection::failFatally(const QString& text) {
    if (m_fatal)
        return;
    m_fatal = true;
    if (m_behaviour.fatalCancelsLeave)
        m_leaving = false;
    m_reconnectTimer.stop();
    m_lastError = text;
    m_owner.log(text);
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort();
    // The abort has normally ended the session already; a socket that was down reports nothing.
    m_owner.connectionGone();
}

void StarConnection::send(const QJsonObject& message) {
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_socket.sendTextMessage(toWireText(message));
}

void StarConnection::reconnectLater() {
    m_owner.enterConnecting();
    m_owner.log(m_behaviour.lostText);
    // Receivers of the signals above may have left, failed or restarted the session.
    if (m_leaving || m_fatal || !m_owner.isConnecting() || m_reconnectTimer.isActive())
        return;
    const std::chrono::milliseconds delay = reconnectDelay(m_reconnectBaseDelay, m_reconnectAttempts);
    ++m_reconnectAttempts;
    m_owner.log(m_behaviour.retryText.arg(delay.count()));
    m_reconnectTimer.start(delay);
}

QString StarConnection::endText() const {
    return m_fatal ? QStringLiteral("信令会话已进入致命错误状态，停止自动重连") : m_behaviour.leaveText;
}

void StarConnection::onConnected() {
    m_owner.log(m_useTls ? QStringLiteral("WSS 已建立，信令服务器证书验证成功")
                         : QStringLiteral("测试用 WS 连接已建立"));
    // A connection that completes after the session has moved on has nobody to greet.
    if (m_owner.isConnecting())
        m_owner.greet();
}

void StarConnection::onTextMessage(const QString& text) {
    const ServerEnvelope envelope = readServerEnvelope(text.toUtf8());
    // A server that sends what neither side can read would do so again after every reconnection.
    if (envelope.status == ServerEnvelope::Status::InvalidMessage) {
        failFatally(QStringLiteral("信令服务器返回无效消息"));
        return;
    }
    if (envelope.status == ServerEnvelope::Status::IncompatibleProtocol) {
        failFatally(QStringLiteral("信令服务器协议不兼容"));
        return;
    }
    m_owner.messageReceived(envelope);
}

void StarConnection::onSocketError(QAbstractSocket::SocketError error) {
    if (error == QAbstractSocket::RemoteHostClosedError || (m_behaviour.quietWhileLeaving && m_leaving))
        return;
    m_lastError = m_socket.errorString();
    m_owner.log(QStringLiteral("信令服务器连接错误：%1").arg(m_lastError));
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        m_owner.connectionGone();
}

void StarConnection::onSslErrors(const QList<QSslError>& errors) {
    if (!m_useTls || (m_behaviour.quietWhileLeaving && m_leaving))
        return;
    QStringList texts;
    texts.reserve(errors.size());
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    m_lastError = QStringLiteral("TLS 证书验证失败：%1").arg(texts.join(QStringLiteral("; ")));
    m_owner.log(m_lastError);
    // Never ignored: the attempt ends here and the back-off tries again.
    m_socket.abort();
}

void StarConnection::onSocketStateChanged(QAbstractSocket::SocketState socketState) {
    if (socketState == QAbstractSocket::UnconnectedState)
        m_owner.connectionGone();
}

void StarConnection::onReconnectTimer() {
    // Before the first start there is no address to go back to.
    if (m_leaving || m_url.isEmpty())
        return;
    m_owner.enterConnecting();
    open();
}

} // namespace quor
