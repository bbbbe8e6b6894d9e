/*
 * Listens for WebSocket clients over plain ws or TLS, and refuses connections beyond the total
 * limit or on any path other than the signaling path. Each accepted socket gets a Connection
 * record holding its peer text, rate limiter, room binding and close flags. A text message is
 * rate-limited first. A first message in the separate star protocol hands the socket to
 * StarSignaling; otherwise the message is parsed, create-room and join-room are handled here, and
 * everything else goes to the bound room. Disconnects erase the record and tell the room, and a
 * room's closed signal makes the server forget it.
 */
#include "server/SignalingServer.h"

#include "server/ClientMessage.h"
#include "server/Refusal.h"
#include "server/RoomCodes.h"
#include "server/ServerMessages.h"
#include "server/ServerProtocol.h"
#include "server/SignalingRoom.h"
#include "server/StarClientMessage.h"
#include "server/StarSignaling.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

namespace quor {

using namespace quor::server;
namespace msg = quor::serverMessages;

namespace {

QString describePeer(const QWebSocket* socket) {
    const QHostAddress address = socket->peerAddress();
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QStringLiteral("[%1]").arg(address.toString())
                             : address.toString();
    return QStringLiteral("%1:%2").arg(host).arg(socket->peerPort());
}

} // namespace

// Secure mode needs a TLS configuration, which listen loads through loadTls before listening
// starts.
SignalingServer::SignalingServer(SignalingServerOptions options, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , server_(new QWebSocketServer(
          QStringLiteral("quorvane-server"),
          options_.plain ? QWebSocketServer::NonSecureMode : QWebSocketServer::SecureMode, this))
    , star_(new StarSignaling(options_, this)) {
    clock_.start();
    connect(star_, &StarSignaling::logLine, this, &SignalingServer::logLine);
    connect(server_, &QWebSocketServer::newConnection, this, &SignalingServer::acceptConnections);
    connect(server_, &QWebSocketServer::acceptError, this, [this](QAbstractSocket::SocketError) {
        Q_EMIT logLine(QStringLiteral("accept failed: %1").arg(server_->errorString()));
    });
    connect(server_, &QWebSocketServer::serverError, this, [this](QWebSocketProtocol::CloseCode code) {
        Q_EMIT logLine(
            QStringLiteral("handshake refused (%1): %2").arg(int(code)).arg(server_->errorString()));
    });
    connect(server_, &QWebSocketServer::peerVerifyError, this, [this](const QSslError& error) {
        Q_EMIT logLine(QStringLiteral("TLS: %1").arg(error.errorString()));
    });
    connect(server_, &QWebSocketServer::sslErrors, this, [this](const QList<QSslError>& errors) {
        QStringList texts;
        for (const QSslError& error : errors) {
            texts.append(error.errorString());
        }
        Q_EMIT logLine(QStringLiteral("TLS handshake failed: %1").arg(texts.join(QStringLiteral("; "))));
    });
}

SignalingServer::~SignalingServer() {
    // Sockets and rooms are children of this object; stop listening to them before they go.
    for (auto it = connections_.keyBegin(); it != connections_.keyEnd(); ++it) {
        (*it)->disconnect(this);
    }
    for (SignalingRoom* room : std::as_const(rooms_)) {
        room->disconnect(this);
    }
}

// The key is read as EC first and as RSA only if that fails. Clients are not asked for
// certificates, and TLS older than 1.2 is not negotiated.
bool SignalingServer::loadTls(QString* error) {
    if (options_.certificateFile.isEmpty() || options_.keyFile.isEmpty()) {
        *error = QStringLiteral("a certificate file and a key file are required unless plain mode is on");
        return false;
    }
    const QList<QSslCertificate> chain = QSslCertificate::fromPath(options_.certificateFile, QSsl::Pem);
    if (chain.isEmpty()) {
        *error = QStringLiteral("no PEM certificate in %1").arg(options_.certificateFile);
        return false;
    }
    QFile keyFile(options_.keyFile);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read key file %1: %2").arg(options_.keyFile, keyFile.errorString());
        return false;
    }
    const QByteArray pem = keyFile.readAll();
    QSslKey key(pem, QSsl::Ec, QSsl::Pem);
    if (key.isNull()) {
        key = QSslKey(pem, QSsl::Rsa, QSsl::Pem);
    }
    if (key.isNull()) {
        *error = QStringLiteral("no usable PEM private key (EC or RSA) in %1").arg(options_.keyFile);
        return false;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setProtocol(QSsl::TlsV1_2OrLater);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    server_->setSslConfiguration(configuration);
    return true;
}

// A null error pointer is allowed; failures are then written to a local that is discarded.
// Certificate problems are reported before any port is opened.
bool SignalingServer::listen(const QHostAddress& address, quint16 port, QString* error) {
    QString ignored;
    QString* reason = error ? error : &ignored;
    if (!options_.plain && !loadTls(reason)) {
        return false;
    }
    if (!server_->listen(address, port)) {
        *reason = server_->errorString();
        return false;
    }
    Q_EMIT logLine(QStringLiteral("serving %1 on %2 port %3")
                       .arg(options_.plain ? QStringLiteral("ws") : QStringLiteral("wss"))
                       .arg(server_->serverAddress().toString())
                       .arg(server_->serverPort()));
    return true;
}

QHostAddress SignalingServer::serverAddress() const {
    return server_->serverAddress();
}

quint16 SignalingServer::serverPort() const {
    return server_->serverPort();
}

QStringList SignalingServer::roomCodes() const {
    QStringList codes = rooms_.keys();
    codes.sort();
    return codes;
}

QStringList SignalingServer::starRoomCodes() const {
    return star_->roomCodes();
}

QJsonObject SignalingServer::roomSnapshot(const QString& roomCode) const {
    const SignalingRoom* room = rooms_.value(roomCode);
    return room ? room->snapshot() : QJsonObject();
}

// Drains every pending connection in one call. Room connections and star connections share one
// budget: with maxRooms 10 and maxNodesPerRoom 8, the limit is 80 plus kConnectionSlack. A refused
// socket is never added to connections_, so its later signals find nothing.
void SignalingServer::acceptConnections() {
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        const QString peer = describePeer(socket);
        // Every node of every room, plus some room for connections on their way in or out.
        const qsizetype limit = qsizetype(options_.maxRooms) * options_.maxNodesPerRoom + kConnectionSlack;
        if (connections_.size() + star_->connectionCount() >= limit) {
            Q_EMIT logLine(
                QStringLiteral("%1 refused: %2 (%3 connections open)").arg(peer, kServerFull).arg(limit));
            socket->sendTextMessage(QString::fromUtf8(
                msg::serialize(msg::error(kServerFull, QStringLiteral("too many connections")))));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, kServerFull);
            socket->deleteLater();
            continue;
        }
        if (socket->requestUrl().path() != kSignalingPath) {
            Q_EMIT logLine(QStringLiteral("%1 refused: unknown path %2")
                               .arg(peer, printable(socket->requestUrl().path(), 64)));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown path"));
            socket->deleteLater();
            continue;
        }
        // Qt closes the connection (1009) on anything bigger before it reaches us.
        socket->setMaxAllowedIncomingFrameSize(quint64(options_.maxMessageBytes));
        socket->setMaxAllowedIncomingMessageSize(quint64(options_.maxMessageBytes));
        connections_.insert(
            socket,
            Connection{peer, {}, {}, MessageRateLimiter(options_.maxMessagesPerSecond), false, false});
        // Records a close the client began. A close the server began through refuseFatally sets
        // serverClosing first, so it never counts as a client goodbye.
        connect(socket, &QWebSocket::aboutToClose, this, [this, socket] {
            const auto it = connections_.find(socket);
            if (it != connections_.end() && !it->serverClosing) {
                it->clientClosed = true;
            }
        });
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { handleText(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket] { handleBinary(socket); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { handleDisconnected(socket); });
        // A connection that never creates or joins a room only holds a slot.
        QTimer::singleShot(kJoinDeadlineMs, socket, [this, socket] {
            const auto it = connections_.find(socket);
            if (it != connections_.end() && !it->nodeId && !it->serverClosing) {
                refuseFatally(
                    socket,
                    {kJoinTimeout,
                     QStringLiteral("no create-room or join-room within %1 ms").arg(kJoinDeadlineMs)});
            }
        });
        Q_EMIT logLine(QStringLiteral("%1 connected").arg(peer));
    }
}

// serverClosing is set before the refusal is sent, so the socket's aboutToClose does not count the
// close as the client's.
void SignalingServer::refuseFatally(QWebSocket* socket, const Refusal& refusal) {
    const auto it = connections_.find(socket);
    if (it == connections_.end()) {
        return;
    }
    const QString where =
        it->nodeId ? QStringLiteral("%1 (room %2 node %3)").arg(it->peer, it->roomCode).arg(*it->nodeId)
                   : it->peer;
    Q_EMIT logLine(refusal.logLine(where));
    it->serverClosing = true;
    refusal.sendTo(socket, QString::fromUtf8(msg::serialize(msg::error(refusal.code, refusal.text))));
}

void SignalingServer::handleBinary(QWebSocket* socket) {
    refuseFatally(socket, Refusal::binaryFrame());
}

// After a refusal, messages arriving before the socket leaves ConnectedState are still processed.
// Once the state changes they are ignored.
void SignalingServer::handleText(QWebSocket* socket, const QString& text) {
    const auto it = connections_.find(socket);
    if (it == connections_.end() || socket->state() != QAbstractSocket::ConnectedState) {
        return; // already refused and closing
    }
    if (!it->limiter.allow(clock_.elapsed())) {
        refuseFatally(socket, Refusal::rateLimited(options_.maxMessagesPerSecond));
        return;
    }
    // Qt has already refused anything above maxMessageBytes (close code 1009).
    const QByteArray utf8 = text.toUtf8();
    // Only a connection not yet bound to a room can switch protocols. Its record is erased and its
    // signals to this server cut, so its later messages and disconnect reach only StarSignaling.
    if (!it->nodeId && speaksStarProtocol(utf8)) {
        // The first message of a connection picks its protocol; protocol 3 is handled apart.
        const QString peer = it->peer;
        connections_.erase(it);
        socket->disconnect(this);
        star_->adopt(socket, peer, utf8);
        return;
    }
    const ClientMessageRead read = readClientMessage(utf8);
    if (!read.message) {
        refuseFatally(socket, Refusal::unreadable(read.errorCode, read.errorMessage));
        return;
    }
    const ClientMessage& message = *read.message;
    Connection& connection = *it;
    switch (message.type) {
    case ClientMessage::Type::CreateRoom:
        handleCreateRoom(socket, connection, message);
        return;
    case ClientMessage::Type::JoinRoom:
        handleJoinRoom(socket, connection, message);
        return;
    default:
        break;
    }
    // A connection with a node id whose room has since been forgotten is refused the same way as
    // one that never joined.
    SignalingRoom* room = connection.nodeId ? rooms_.value(connection.roomCode) : nullptr;
    if (!room) {
        refuseFatally(socket, Refusal::notInRoom());
        return;
    }
    room->handleMessage(*connection.nodeId, message);
}

// A linear scan for the connection holding node 0 of the room; comparing the optional with 0u is
// false for unbound connections.
QWebSocket* SignalingServer::hostSocketOf(const QString& roomCode) const {
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it) {
        if (it->roomCode == roomCode && it->nodeId == 0u) {
            return it.key();
        }
    }
    return nullptr;
}

void SignalingServer::handleCreateRoom(QWebSocket* socket, Connection& connection,
                                       const ClientMessage& message) {
    if (connection.nodeId) {
        refuseFatally(socket, Refusal::alreadyInRoom());
        return;
    }
    // Clearing the stale connection's binding means its eventual disconnect is not reported to the
    // room as the Host dropping.
    if (message.isResume()) {
        SignalingRoom* room = rooms_.value(message.resumeRoomCode);
        if (!room || !room->resumeTokenMatches(message.resumeToken)) {
            refuseFatally(socket, Refusal::resumeRejected(message.resumeRoomCode));
            return;
        }
        QWebSocket* old = hostSocketOf(room->code());
        if (old) {
            // A connection we still believe alive is stale: the token holder is the Host now.
            Connection& stale = *connections_.find(old);
            stale.nodeId.reset();
            stale.roomCode.clear();
            stale.serverClosing = true;
            Q_EMIT logLine(
                QStringLiteral("room %1: replacing the host's stale connection").arg(room->code()));
        }
        connection.roomCode = room->code();
        connection.nodeId = 0;
        room->attachHost(socket, true);
        // The room already holds the new socket, so the abort's disconnect only finds the unbound
        // stale record.
        if (old) {
            // Last: aborting re-enters handleDisconnected, which changes the connection table.
            old->abort();
        }
        return;
    }
    // Only new rooms count against maxRooms; a resume reuses an existing room.
    if (rooms_.size() >= options_.maxRooms) {
        refuseFatally(socket, Refusal::tooManyRooms(rooms_.size()));
        return;
    }
    // roomCodes::unused is given a predicate that rejects codes already in rooms_. The room gets a
    // fresh resume token and a media profile built from the requested quality and bitrate.
    const QString code = roomCodes::unused([this](const QString& taken) { return rooms_.contains(taken); });
    auto* room = new SignalingRoom(code, roomCodes::resumeToken(),
                                   msg::mediaProfile(message.requestedQuality, message.requestedBitrateKbps),
                                   options_, this);
    connect(room, &SignalingRoom::logLine, this, &SignalingServer::logLine);
    connect(room, &SignalingRoom::closed, this, &SignalingServer::forgetRoom);
    rooms_.insert(code, room);
    connection.roomCode = code;
    connection.nodeId = 0;
    room->attachHost(socket, false);
}

// room is used only after Refusal::toJoin has returned no refusal, which is also what rejects a
// connection already bound to a room.
void SignalingServer::handleJoinRoom(QWebSocket* socket, Connection& connection,
                                     const ClientMessage& message) {
    SignalingRoom* room = rooms_.value(message.joinRoomCode);
    if (const auto refusal = Refusal::toJoin(connection.nodeId.has_value(), message.joinRoomCode, room)) {
        refuseFatally(socket, *refusal);
        return;
    }
    connection.roomCode = room->code();
    connection.nodeId = room->addViewer(socket, message.displayName);
}

// The record is copied before erasing. The socket's close code and reason are still read after
// deleteLater, which is possible because deletion waits for the event loop. A goodbye needs both a
// client-begun close and close code 1000.
void SignalingServer::handleDisconnected(QWebSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end()) {
        return;
    }
    const Connection connection = *it;
    connections_.erase(it);
    socket->disconnect(this);
    socket->deleteLater();
    const bool goodbye =
        connection.clientClosed && socket->closeCode() == QWebSocketProtocol::CloseCodeNormal;
    Q_EMIT logLine(QStringLiteral("%1 %2 (close code %3%4)")
                       .arg(connection.peer,
                            connection.clientClosed ? QStringLiteral("closed") : QStringLiteral("dropped"))
                       .arg(int(socket->closeCode()))
                       .arg(socket->closeReason().isEmpty()
                                ? QString()
                                : QStringLiteral(", ") + printable(socket->closeReason(), 64)));
    if (!connection.nodeId) {
        return;
    }
    if (SignalingRoom* room = rooms_.value(connection.roomCode)) {
        room->nodeDisconnected(*connection.nodeId, goodbye);
    }
}

// Clearing each connection's binding means later messages are refused as not in a room, and later
// disconnects are not forwarded. The room is deleted later because this runs inside its own closed
// signal.
void SignalingServer::forgetRoom(const QString& code) {
    SignalingRoom* room = rooms_.take(code);
    for (Connection& connection : connections_) {
        if (connection.roomCode == code) {
            connection.roomCode.clear();
            connection.nodeId.reset();
        }
    }
    if (room) {
        room->deleteLater();
    }
}

} // namespace quor
