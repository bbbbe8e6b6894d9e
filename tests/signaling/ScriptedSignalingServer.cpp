/*
 * A loopback WebSocket server for tests that serves one current client at a time. onNewConnection
 * makes each accepted socket a child of this object, aborts any earlier client, and routes its
 * text frames into m_received and messageReceived and its disconnect into the close fields. send
 * and sendText write only to the current client and do nothing without one, so a test waits for
 * clientConnected before sending. The destructor deletes the sockets before the members go away.
 */
#include "ScriptedSignalingServer.h"

#include <QHostAddress>
#include <QJsonDocument>

namespace quor::test {

ScriptedSignalingServer::ScriptedSignalingServer(QObject* parent)
    : QObject(parent)
    , m_server(QStringLiteral("scripted"), QWebSocketServer::NonSecureMode) {
    // The server is built in NonSecureMode, so clients connect with plain ws.
    connect(&m_server, &QWebSocketServer::newConnection, this, &ScriptedSignalingServer::onNewConnection);
}

ScriptedSignalingServer::~ScriptedSignalingServer() {
    // The sockets outlive this object's members while the base class deletes them; none of their
    // signals may reach the handlers above by then.
    for (QWebSocket* socket : findChildren<QWebSocket*>()) {
        socket->disconnect(this);
        // Deleting a child removes it from this object's children, so the QObject destructor does
        // not delete it a second time.
        delete socket;
    }
}

bool ScriptedSignalingServer::listen(quint16 port) {
    // Binds to loopback only; the default port 0 lets the system choose one, which port() then
    // reports.
    return m_server.listen(QHostAddress::LocalHost, port);
}

void ScriptedSignalingServer::stopListening() {
    m_server.close();
}

quint16 ScriptedSignalingServer::port() const {
    return m_server.serverPort();
}

void ScriptedSignalingServer::send(const QJsonObject& message) {
    // The caller's object is copied, and an explicit protocol field, even a wrong number, is kept
    // as given.
    QJsonObject full = message;
    if (!full.contains(QStringLiteral("protocol")))
        full.insert(QStringLiteral("protocol"), 4);
    sendText(QString::fromUtf8(QJsonDocument(full).toJson(QJsonDocument::Compact)));
}

void ScriptedSignalingServer::sendText(const QString& text) {
    // m_client is a QPointer, so once a closed socket has been deleted later, sends are dropped
    // without error.
    if (m_client)
        m_client->sendTextMessage(text);
}

void ScriptedSignalingServer::dropClient() {
    if (m_client)
        m_client->abort();
}

void ScriptedSignalingServer::onNewConnection() {
    // Drains every pending connection; when several arrive together, only the last stays current.
    while (QWebSocket* socket = m_server.nextPendingConnection()) {
        socket->setParent(this);
        if (m_client)
            m_client->abort();
        m_client = socket;
        // Only the closed flag is reset; the close code and reason keep the previous client's
        // values until this one closes.
        m_clientClosed = false;
        ++m_connections;
        connect(socket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
            // Text that is not a JSON object gives an empty object, which is still recorded, so
            // received() has one entry per frame.
            const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
            m_received.append(message);
            Q_EMIT messageReceived(message);
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // A replaced socket that disconnects later is only deleted and leaves the close fields
            // alone.
            if (socket == m_client) {
                m_clientClosed = true;
                m_closeCode = socket->closeCode();
                m_closeReason = socket->closeReason();
                Q_EMIT clientDisconnected();
            }
            // Deferred deletion, because the socket is still emitting this signal.
            socket->deleteLater();
        });
        Q_EMIT clientConnected();
    }
}

} // namespace quor::test
