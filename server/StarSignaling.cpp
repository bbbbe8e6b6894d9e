/*
 * Runs every protocol 3 connection that SignalingServer hands over. adopt takes the socket and
 * replays its first frame. handleText rate-limits and reads each frame and passes it to the
 * create, join or relay handler. handleDisconnected tells the socket's room that its host or
 * viewer is gone. Rooms live in rooms_ by code, and each connection remembers its room code, role
 * and viewer id; forgetRoom clears these when a room closes. Every refusal goes through
 * refuseFatally, which marks the connection serverClosing so that its later frames are ignored.
 */
#include "server/StarSignaling.h"

#include "server/Refusal.h"
#include "server/RoomCodes.h"
#include "server/ServerProtocol.h"
#include "server/StarClientMessage.h"
#include "server/StarMessages.h"
#include "server/StarRoom.h"

#include <QWebSocket>

namespace quor {

using namespace quor::server;
namespace msg = quor::starMessages;

StarSignaling::StarSignaling(const SignalingServerOptions& options, QObject* parent)
    : QObject(parent)
    , options_(options) {
    // Every connection's limiter is fed milliseconds from this one clock.
    clock_.start();
}

StarSignaling::~StarSignaling() {
    // Sockets and rooms are children of this object; stop listening to them before they go.
    for (auto it = connections_.keyBegin(); it != connections_.keyEnd(); ++it)
        (*it)->disconnect(this);
    for (StarRoom* room : std::as_const(rooms_))
        room->disconnect(this);
}

QStringList StarSignaling::roomCodes() const {
    // Sorted, so the list does not depend on hash order.
    QStringList codes = rooms_.keys();
    codes.sort();
    return codes;
}

void StarSignaling::adopt(QWebSocket* socket, const QString& peer, const QByteArray& firstMessage) {
    // Parented here so the socket is destroyed with this object even if it never disconnects.
    socket->setParent(this);
    connections_.insert(
        socket,
        Connection{peer, {}, false, {}, MessageRateLimiter(options_.maxMessagesPerSecond), false, false});
    connect(socket, &QWebSocket::aboutToClose, this, [this, socket] {
        const auto it = connections_.find(socket);
        // A close the server began is not the client's goodbye, so serverClosing keeps
        // clientClosed false.
        if (it != connections_.end() && !it->serverClosing)
            it->clientClosed = true;
    });
    connect(socket, &QWebSocket::textMessageReceived, this,
            [this, socket](const QString& text) { handleText(socket, text.toUtf8()); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket] { refuseFatally(socket, Refusal::binaryFrame()); });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { handleDisconnected(socket); });
    Q_EMIT logLine(QStringLiteral("%1 speaks protocol 3").arg(peer));
    // The frame that chose protocol 3 is also the connection's first request, so it is read like
    // any other frame.
    handleText(socket, firstMessage);
}

void StarSignaling::refuseFatally(QWebSocket* socket, const Refusal& refusal) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    Q_EMIT logLine(refusal.logLine(it->peer));
    // Set before sending, so that frames still arriving are ignored by handleText.
    it->serverClosing = true;
    refusal.sendTo(socket, msg::serialize(msg::error(refusal.code, refusal.text)));
}

void StarSignaling::handleText(QWebSocket* socket, const QByteArray& utf8) {
    const auto it = connections_.find(socket);
    if (it == connections_.end() || it->serverClosing || socket->state() != QAbstractSocket::ConnectedState)
        return; // already refused and closing
    // The rate check comes before parsing, so a flood of malformed frames is cut off just the
    // same.
    if (!it->limiter.allow(clock_.elapsed())) {
        refuseFatally(socket, Refusal::rateLimited(options_.maxMessagesPerSecond));
        return;
    }
    const StarClientMessageRead read = readStarClientMessage(utf8);
    if (!read.message) {
        refuseFatally(socket, Refusal::unreadable(read.errorCode, read.errorMessage));
        return;
    }
    switch (read.message->type) {
    case StarClientMessage::Type::CreateRoom:
        handleCreateRoom(socket, *it, *read.message);
        return;
    case StarClientMessage::Type::JoinRoom:
        handleJoinRoom(socket, *it, *read.message);
        return;
    case StarClientMessage::Type::Relay:
        handleRelay(socket, *it, *read.message);
        return;
    }
}

QWebSocket* StarSignaling::hostSocketOf(const QString& roomCode) const {
    for (auto it = connections_.cbegin(); it != connections_.cend(); ++it) {
        // Scans every connection; the resume path below unmarks the old host before it marks the
        // new one, so one match is expected.
        if (it->host && it->roomCode == roomCode)
            return it.key();
    }
    return nullptr;
}

void StarSignaling::handleCreateRoom(QWebSocket* socket, Connection& connection,
                                     const StarClientMessage& message) {
    // A connection gets one room for its life: a second create, resume included, is refused.
    if (connection.inRoom()) {
        refuseFatally(socket, Refusal::alreadyInRoom());
        return;
    }
    if (message.isResume()) {
        StarRoom* room = rooms_.value(message.resumeRoomCode);
        // An unknown code and a wrong token get the same refusal.
        if (!room || !room->resumeTokenMatches(message.resumeToken)) {
            refuseFatally(socket, Refusal::resumeRejected(message.resumeRoomCode));
            return;
        }
        QWebSocket* old = hostSocketOf(room->code());
        if (old) {
            // A connection we still believe alive is stale: the token holder is the host now.
            Connection& stale = *connections_.find(old);
            // With host false and no viewerId, its coming disconnect reaches neither branch of
            // handleDisconnected, and serverClosing makes handleText ignore its frames.
            stale.host = false;
            stale.roomCode.clear();
            stale.serverClosing = true;
        }
        connection.host = true;
        connection.roomCode = room->code();
        room->attachHost(socket, true);
        if (old)
            old->abort(); // last: it re-enters handleDisconnected
        return;
    }
    // Resumes skip this cap, because they take an existing room rather than add one.
    if (rooms_.size() >= options_.maxRooms) {
        refuseFatally(socket, Refusal::tooManyRooms(rooms_.size()));
        return;
    }
    // The predicate lets roomCodes pick a code that no live room holds.
    const QString code = roomCodes::unused([this](const QString& taken) { return rooms_.contains(taken); });
    auto* room = new StarRoom(code, roomCodes::resumeToken(), options_, this);
    connect(room, &StarRoom::logLine, this, &StarSignaling::logLine);
    // A closing room removes itself from rooms_ through forgetRoom.
    connect(room, &StarRoom::closed, this, &StarSignaling::forgetRoom);
    rooms_.insert(code, room);
    connection.host = true;
    connection.roomCode = code;
    room->attachHost(socket, false);
}

void StarSignaling::handleJoinRoom(QWebSocket* socket, Connection& connection,
                                   const StarClientMessage& message) {
    StarRoom* room = rooms_.value(message.joinRoomCode);
    if (const auto refusal = Refusal::toJoin(connection.inRoom(), message.joinRoomCode, room)) {
        refuseFatally(socket, *refusal);
        return;
    }
    // room is used only after toJoin has returned no refusal for it.
    connection.roomCode = room->code();
    connection.viewerId = room->addViewer(socket, message.hello);
}

void StarSignaling::handleRelay(QWebSocket* socket, Connection& connection,
                                const StarClientMessage& message) {
    StarRoom* room = connection.inRoom() ? rooms_.value(connection.roomCode) : nullptr;
    if (!room) {
        refuseFatally(socket, Refusal::notInRoom());
        return;
    }
    // The host must say which viewer a payload is for, and a viewer must not: a host without a
    // viewerId, or a viewer with one, is refused.
    if (connection.host != message.viewerId.has_value()) {
        refuseFatally(socket, {kInvalidMessage, connection.host
                                                    ? QStringLiteral("relay: the host must name a viewerId")
                                                    : QStringLiteral("relay: a viewer names no viewerId")});
        return;
    }
    // Every error ends a client's session in this protocol, so a payload for someone who has just
    // left is dropped quietly rather than refused.
    const bool delivered = connection.host ? room->relayFromHost(*message.viewerId, message.payload)
                                           : room->relayFromViewer(*connection.viewerId, message.payload);
    // This happens when the named viewer has left, or when a viewer speaks while its host is away
    // during the grace period.
    if (!delivered)
        Q_EMIT logLine(QStringLiteral("star room %1: relay from %2 dropped, no recipient")
                           .arg(room->code(), connection.peer));
}

void StarSignaling::handleDisconnected(QWebSocket* socket) {
    const auto it = connections_.find(socket);
    if (it == connections_.end())
        return;
    // Copied before erasing, since erase invalidates the iterator it came from.
    const Connection connection = *it;
    connections_.erase(it);
    // Later signals from this socket no longer reach this object, so this handler cannot run twice
    // for the same socket.
    socket->disconnect(this);
    socket->deleteLater();
    Q_EMIT logLine(QStringLiteral("%1 %2 (close code %3)")
                       .arg(connection.peer,
                            connection.clientClosed ? QStringLiteral("closed") : QStringLiteral("dropped"))
                       .arg(int(socket->closeCode())));
    StarRoom* room = rooms_.value(connection.roomCode);
    if (!room)
        return;
    if (connection.host) {
        // Only a client-initiated close with code 1000 counts as a goodbye. A client close with
        // 1001, or a drop reported as 1000, leaves the room in its grace period.
        room->hostDisconnected(connection.clientClosed &&
                               socket->closeCode() == QWebSocketProtocol::CloseCodeNormal);
    } else if (connection.viewerId) {
        room->viewerDisconnected(*connection.viewerId);
    }
}

void StarSignaling::forgetRoom(const QString& code) {
    StarRoom* room = rooms_.take(code);
    // Runs during the room's closeRoom. Clearing each member's room, role and id means their later
    // relays are refused as not in a room, and their disconnects skip the room.
    for (Connection& connection : connections_) {
        if (connection.roomCode == code) {
            connection.roomCode.clear();
            connection.host = false;
            connection.viewerId.reset();
        }
    }
    // deleteLater, because this runs inside the room's own closeRoom, and deleting the room now
    // would destroy it while that call is still running.
    if (room)
        room->deleteLater();
}

} // namespace quor
