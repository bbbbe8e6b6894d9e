#pragma once

#include "server/MessageRateLimiter.h"
#include "server/SignalingServerOptions.h"

#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QWebSocket;
class QWebSocketServer;

namespace quor {

class SignalingRoom;
struct Refusal;
class StarSignaling;
struct ClientMessage;

// The signaling server of protocol 4: accepts WebSocket connections on "/signaling" (wss, or ws in plain
// mode), creates and resumes rooms for Hosts, admits Viewers, and hands every room's messages to its
// SignalingRoom. A connection whose first message names protocol 3 is handed to StarSignaling. Refuses bad
// input with an "error" and, where it is fatal, a close, without disturbing any other connection. Lives on
// the thread that creates it; all work happens in its event loop.
class SignalingServer : public QObject {
    Q_OBJECT
public:
    explicit SignalingServer(SignalingServerOptions options, QObject* parent = nullptr);
    ~SignalingServer() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error); // port 0 picks a free port
    QHostAddress serverAddress() const;
    quint16 serverPort() const;
    QStringList roomCodes() const; // live rooms (tests)
    QJsonObject
    roomSnapshot(const QString& roomCode) const; // nodes and edges as the server sees them (tests)
    QStringList starRoomCodes() const;           // live protocol 3 rooms (tests)

Q_SIGNALS:
    void logLine(const QString& line); // one per event; the executable writes them to stderr

private:
    struct Connection {
        QString peer;
        QString roomCode;
        std::optional<quint64> nodeId;
        MessageRateLimiter limiter;
        // A close handshake that the client began: Qt reports close code 1000 for a connection that
        // simply dropped too, so only this tells a goodbye from a loss.
        bool clientClosed = false;
        bool serverClosing = false;
    };

    bool loadTls(QString* error);
    void acceptConnections();
    void handleText(QWebSocket* socket, const QString& text);
    void handleBinary(QWebSocket* socket);
    void handleDisconnected(QWebSocket* socket);
    void handleCreateRoom(QWebSocket* socket, Connection& connection, const ClientMessage& message);
    void handleJoinRoom(QWebSocket* socket, Connection& connection, const ClientMessage& message);
    void refuseFatally(QWebSocket* socket, const Refusal& refusal);
    void forgetRoom(const QString& code);
    QWebSocket* hostSocketOf(const QString& roomCode) const;

    const SignalingServerOptions options_;
    QWebSocketServer* server_;
    StarSignaling* star_; // connections whose first message names protocol 3
    QHash<QWebSocket*, Connection> connections_;
    QHash<QString, SignalingRoom*> rooms_;
    QElapsedTimer clock_;
};

} // namespace quor
