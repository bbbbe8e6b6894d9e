/*
 * Keeps one protocol 3 room: its host socket, its viewers by id, and a grace timer. StarSignaling
 * calls attachHost, addViewer, the relay methods and the disconnect methods. Each of these sends
 * through deliver, which writes only to connected sockets and cuts off any socket whose unsent
 * output grows too large. A dropped host starts the grace timer and a resume stops it. A goodbye,
 * or the timer firing, runs closeRoom once, which tells and closes every viewer and then emits
 * closed.
 */
#include "server/StarRoom.h"

#include "server/ServerProtocol.h"
#include "server/StarMessages.h"

#include <QWebSocket>

namespace quor {

using namespace quor::server;

StarRoom::StarRoom(QString code, QString resumeToken, const SignalingServerOptions& options, QObject* parent)
    : QObject(parent)
    , code_(std::move(code))
    , resumeToken_(std::move(resumeToken))
    , options_(options) {
    graceTimer_.setSingleShot(true);
    // Firing means no host came back with the token in time.
    connect(&graceTimer_, &QTimer::timeout, this,
            [this] { closeRoom(QStringLiteral("host did not resume")); });
}

bool StarRoom::isFull() const {
    // The host counts as one of the room's nodes.
    return qsizetype(viewers_.size()) + 1 >= options_.maxNodesPerRoom;
}

void StarRoom::deliver(QWebSocket* socket, const QJsonObject& message) {
    if (!socket || socket->state() != QAbstractSocket::ConnectedState)
        return;
    socket->sendTextMessage(starMessages::serialize(message));
    // The check follows the send, so the message that crosses the bound is still queued before the
    // cut.
    if (socket->bytesToWrite() > kMaxQueuedOutputBytes) {
        Q_EMIT logLine(
            QStringLiteral("star room %1: a client is not reading (%2 bytes queued), cutting it off")
                .arg(code_)
                .arg(socket->bytesToWrite()));
        // Queued: aborting here would change the room's tables while the caller may be walking them.
        QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
    }
}

void StarRoom::attachHost(QWebSocket* socket, bool resumed) {
    host_ = socket;
    // A resume within the grace period stops the countdown that would otherwise close the room.
    graceTimer_.stop();
    deliver(host_, starMessages::roomReceipt(resumed, code_, resumeToken_));
    Q_EMIT logLine(QStringLiteral("star room %1: host %2").arg(code_, resumed ? "resumed" : "created"));
    if (!resumed)
        return;
    for (const auto& [id, viewer] : viewers_)
        announceViewer(id, viewer);
}

void StarRoom::announceViewer(quint64 viewerId, const Viewer& viewer) {
    deliver(host_, starMessages::viewerJoined(viewerId, viewer.hello));
}

quint64 StarRoom::addViewer(QWebSocket* socket, const QJsonObject& hello) {
    // Ids start at 1 and only grow, so no id is reused within the room and a late relay for a
    // departed viewer cannot reach a newcomer.
    const quint64 id = nextViewerId_++;
    const Viewer& viewer = viewers_.emplace(id, Viewer{socket, hello}).first->second;
    deliver(socket, starMessages::roomJoined(code_));
    announceViewer(id, viewer);
    Q_EMIT logLine(QStringLiteral("star room %1: viewer %2 joined").arg(code_).arg(id));
    return id;
}

bool StarRoom::relayFromHost(quint64 viewerId, const QJsonObject& payload) {
    const auto it = viewers_.find(viewerId);
    if (it == viewers_.end())
        return false;
    deliver(it->second.socket, starMessages::relayToViewer(payload));
    return true;
}

bool StarRoom::relayFromViewer(quint64 viewerId, const QJsonObject& payload) {
    if (!host_ || !viewers_.contains(viewerId))
        return false;
    deliver(host_, starMessages::relayToHost(viewerId, payload));
    return true;
}

void StarRoom::hostDisconnected(bool goodbye) {
    if (closed_)
        return;
    // Cleared first, so relays from viewers are refused by relayFromViewer while the host is away.
    host_ = nullptr;
    if (goodbye) {
        closeRoom(QStringLiteral("host left"));
        return;
    }
    Q_EMIT logLine(QStringLiteral("star room %1: host dropped, keeping the room for %2 ms")
                       .arg(code_)
                       .arg(options_.resumeGraceMs));
    graceTimer_.start(options_.resumeGraceMs);
}

void StarRoom::viewerDisconnected(quint64 viewerId) {
    // An erase returning 0 filters out unknown or repeated ids, so the host hears viewer-left at
    // most once per viewer; with no host, deliver ignores the null socket.
    if (closed_ || viewers_.erase(viewerId) == 0)
        return;
    deliver(host_, starMessages::viewerLeft(viewerId));
    Q_EMIT logLine(QStringLiteral("star room %1: viewer %2 left").arg(code_).arg(viewerId));
}

void StarRoom::closeRoom(const QString& why) {
    if (closed_)
        return;
    closed_ = true;
    graceTimer_.stop();
    Q_EMIT logLine(QStringLiteral("star room %1 closed: %2").arg(code_, why));
    // The viewers are moved out first, so viewers_ is already empty while the loop sends and
    // closes.
    const std::map<quint64, Viewer> viewers = std::exchange(viewers_, {});
    for (const auto& [id, viewer] : viewers) {
        deliver(viewer.socket, starMessages::roomClosed());
        if (viewer.socket->state() == QAbstractSocket::ConnectedState)
            viewer.socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("room closed"));
    }
    // StarSignaling runs forgetRoom on this, which schedules the room's deletion, so nothing here
    // touches the room after the emit.
    Q_EMIT closed(code_);
}

} // namespace quor
