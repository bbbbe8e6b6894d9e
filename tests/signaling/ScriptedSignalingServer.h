#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>
#include <QWebSocketProtocol>
#include <QWebSocketServer>

namespace quor::test {

// A plain-ws endpoint on loopback that answers exactly what a test tells it to. It stands in for a
// broken or hostile signaling server: malformed frames, wrong protocol numbers, receipts with the
// wrong role, stale revisions. Behaviour a correct server shows is tested against the real one.
// Lives on the test's main thread.
class ScriptedSignalingServer : public QObject {
    Q_OBJECT
public:
    explicit ScriptedSignalingServer(QObject* parent = nullptr);
    ~ScriptedSignalingServer() override;

    bool listen(quint16 port = 0);
    void stopListening();
    quint16 port() const;

    void send(const QJsonObject& message); // "protocol": 4 is added unless present
    void sendText(const QString& text);    // exactly as given
    void dropClient();                     // abort the current connection, no closing handshake
    bool hasClient() const { return !m_client.isNull(); }

    int connectionCount() const { return m_connections; }
    const QList<QJsonObject>& received() const { return m_received; }
    QWebSocketProtocol::CloseCode lastCloseCode() const { return m_closeCode; }
    QString lastCloseReason() const { return m_closeReason; }
    bool clientClosed() const { return m_clientClosed; }

Q_SIGNALS:
    void clientConnected();
    void messageReceived(QJsonObject message);
    void clientDisconnected();

private:
    void onNewConnection();

    QWebSocketServer m_server;
    QPointer<QWebSocket> m_client;
    QList<QJsonObject> m_received;
    int m_connections = 0;
    bool m_clientClosed = false;
    QWebSocketProtocol::CloseCode m_closeCode = QWebSocketProtocol::CloseCodeNormal;
    QString m_closeReason;
};

} // namespace quor::test
