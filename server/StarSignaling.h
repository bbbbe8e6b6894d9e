#pragma once

#include "server/MessageRateLimiter.h"
#include "server/SignalingServerOptions.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

class QWebSocket;

namespace quor {

class StarRoom;
struct Refusal;
struct StarClientMessage;

// The server's side of the star-shaped protocol 3 on the shared "/signaling" endpoint. The
// SignalingServer hands over every connection whose first message names protocol 3; from then on
// this object owns the socket: it creates and resumes rooms for hosts, admits viewers, relays JSON
// between a room's host and its viewers, and refuses malformed input with an "error" and a close.
// Lives on the server's thread.
class StarSignaling : public QObject {
    Q_OBJECT
public:
    explicit StarSignaling(const SignalingServerOptions& options, QObject* parent = nullptr);
    ~StarSignaling() override;

    // Takes over a connection together with its first message (already known to name protocol 3).
    void adopt(QWebSocket* socket, const QString& peer, const QByteArray& firstMessage);

    QStringList roomCodes() const; // live rooms (tests)
    qsizetype connectionCount() const { return connections_.size(); }
    bool hasRoom(const QString& code) const { return rooms_.contains(code); }

Q_SIGNALS:
    void logLine(const QString& line);

private:
    struct Connection {
        QString peer;
        QString roomCode;
        bool host = false;
        std::optional<quint64> viewerId;
        MessageRateLimiter limiter;
        bool clientClosed = false; // the client began a close handshake: a goodbye, not a loss
        bool serverClosing = false;
        bool inRoom() const { return host || viewerId.has_value(); }
    };

    void handleText(QWebSocket* socket, const QByteArray& utf8);
    void handleDisconnected(QWebSocket* socket);
    void handleCreateRoom(QWebSocket* socket, Connection& connection, const StarClientMessage& message);
    void handleJoinRoom(QWebSocket* socket, Connection& connection, const StarClientMessage& message);
    void handleRelay(QWebSocket* socket, Connection& connection, const StarClientMessage& message);
    void refuseFatally(QWebSocket* socket, const Refusal& refusal);
    void forgetRoom(const QString& code);
    QWebSocket* hostSocketOf(const QString& roomCode) const;

    const SignalingServerOptions& options_;
    QHash<QWebSocket*, Connection> connections_;
    QHash<QString, StarRoom*> rooms_;
    QElapsedTimer clock_;
};

} // namespace quor
