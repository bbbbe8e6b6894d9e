/*
 * Wraps a WebSocket as a raw protocol 4 client. Every incoming text message is parsed and queued,
 * and room replies and any topologyRevision update the client's roomCode, nodeId and revision
 * before the message is queued. Tests pull messages out by type with next, which polls the queue
 * while the event loop runs, or use noneWithin to show a type never arrived. The builders produce
 * outgoing messages. The stamped ones copy the client's current room code and revision, so they
 * reflect the last message received before they are built.
 */
#include "SignalingTestClient.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

SignalingTestClient::SignalingTestClient(QObject* parent)
    : QObject(parent) {
    // Text that is not valid JSON becomes an empty object with an empty type. It is queued but
    // matches no type a test asks for.
    connect(&socket_, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        const QString type = message.value(QLatin1String("type")).toString();
        if (type == QLatin1String("room-created") || type == QLatin1String("room-resumed") ||
            type == QLatin1String("room-joined")) {
            roomCode = message.value(QLatin1String("roomCode")).toString();
            nodeId = static_cast<quint64>(message.value(QLatin1String("nodeId")).toInteger());
        }
        if (message.contains(QLatin1String("topologyRevision"))) {
            revision = static_cast<quint64>(message.value(QLatin1String("topologyRevision")).toInteger());
        }
        received_.append(message);
    });
}

bool SignalingTestClient::open(const QUrl& url, int timeoutMs) {
    // The spy exists before open is called, so a connection that completes quickly is still seen.
    // The state check covers the case where it connected without the spy recording it.
    QSignalSpy connected(&socket_, &QWebSocket::connected);
    socket_.open(url);
    if (connected.wait(timeoutMs) || socket_.state() == QAbstractSocket::ConnectedState) {
        return true;
    }
    qWarning("cannot open %s: %s", qPrintable(url.toString()), qPrintable(socket_.errorString()));
    return false;
}

void SignalingTestClient::send(const QJsonObject& message) {
    sendRaw(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void SignalingTestClient::sendRaw(const QString& text) {
    socket_.sendTextMessage(text);
}

// This removes only the first message of that type. Others stay queued in arrival order, so tests
// can read types in any order.
std::optional<QJsonObject> SignalingTestClient::take(const QString& type) {
    for (qsizetype i = 0; i < received_.size(); ++i) {
        if (received_[i].value(QLatin1String("type")).toString() == type) {
            return received_.takeAt(i);
        }
    }
    return std::nullopt;
}

// This polls every 5 ms, and qWait keeps the event loop running so new messages arrive. The queue
// is checked before the deadline, so a message already waiting is returned even when timeoutMs is
// 0.
std::optional<QJsonObject> SignalingTestClient::next(const QString& type, int timeoutMs) {
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (auto message = take(type)) {
            return message;
        }
        if (deadline.hasExpired()) {
            return std::nullopt;
        }
        QTest::qWait(5);
    }
}

// Nothing is consumed here. Messages that arrived before the call also count, a match returns
// false at once, and true comes only after the whole window passes without one.
bool SignalingTestClient::noneWithin(const QString& type, int windowMs) {
    QDeadlineTimer deadline(windowMs);
    for (;;) {
        for (const QJsonObject& message : std::as_const(received_)) {
            if (message.value(QLatin1String("type")).toString() == type) {
                return false;
            }
        }
        if (deadline.hasExpired()) {
            return true;
        }
        QTest::qWait(5);
    }
}

// This returns true at once for an already closed socket, since no disconnected signal would
// follow.
bool SignalingTestClient::waitClosed(int timeoutMs) {
    if (socket_.state() == QAbstractSocket::UnconnectedState) {
        return true;
    }
    QSignalSpy disconnected(&socket_, &QWebSocket::disconnected);
    return disconnected.wait(timeoutMs) || socket_.state() == QAbstractSocket::UnconnectedState;
}

QJsonObject SignalingTestClient::base(const QString& type) {
    QJsonObject message;
    message.insert(QLatin1String("type"), type);
    message.insert(QLatin1String("protocol"), 4);
    return message;
}

// The revision is the last one the client saw.
QJsonObject SignalingTestClient::stamped(const QString& type) const {
    QJsonObject message = base(type);
    message.insert(QLatin1String("roomCode"), roomCode);
    message.insert(QLatin1String("topologyRevision"), static_cast<qint64>(revision));
    return message;
}

QJsonObject SignalingTestClient::createRoom(const QString& quality, int kbps) {
    QJsonObject message = base(QStringLiteral("create-room"));
    message.insert(QLatin1String("role"), QStringLiteral("host"));
    message.insert(QLatin1String("requestedQuality"), quality);
    message.insert(QLatin1String("requestedBitrateKbps"), kbps);
    return message;
}

// A resume is a create-room that also carries the existing code and the Host's resume token.
QJsonObject SignalingTestClient::resumeRoom(const QString& roomCode, const QString& token) {
    QJsonObject message = base(QStringLiteral("create-room"));
    message.insert(QLatin1String("role"), QStringLiteral("host"));
    message.insert(QLatin1String("roomCode"), roomCode);
    message.insert(QLatin1String("resumeToken"), token);
    return message;
}

// With no display name, hello is still sent as an empty object.
QJsonObject SignalingTestClient::joinRoom(const QString& roomCode, const QString& displayName) {
    QJsonObject message = base(QStringLiteral("join-room"));
    message.insert(QLatin1String("role"), QStringLiteral("viewer"));
    message.insert(QLatin1String("roomCode"), roomCode);
    QJsonObject hello;
    if (!displayName.isEmpty()) {
        hello.insert(QLatin1String("displayName"), displayName);
    }
    message.insert(QLatin1String("hello"), hello);
    return message;
}

QJsonObject SignalingTestClient::selectParent(const QString& selectionId, quint64 parent,
                                              double rttMs) const {
    QJsonObject message = stamped(QStringLiteral("select-parent"));
    message.insert(QLatin1String("selectionId"), selectionId);
    message.insert(QLatin1String("parentNodeId"), static_cast<qint64>(parent));
    message.insert(QLatin1String("measuredRttMs"), rttMs);
    return message;
}

QJsonObject SignalingTestClient::linkReady(quint64 parent, const QString& connectionId) const {
    QJsonObject message = stamped(QStringLiteral("link-ready"));
    message.insert(QLatin1String("parentNodeId"), static_cast<qint64>(parent));
    message.insert(QLatin1String("connectionId"), connectionId);
    return message;
}

// This reuses linkReady's fields, then overwrites type and adds the reason.
QJsonObject SignalingTestClient::linkFailed(quint64 parent, const QString& connectionId,
                                            const QString& reason) const {
    QJsonObject message = linkReady(parent, connectionId);
    message.insert(QLatin1String("type"), QStringLiteral("link-failed"));
    message.insert(QLatin1String("reason"), reason);
    return message;
}

// The payload is always the fixed description with sdp v=0. selectionId is added only when given,
// as probes need and media signals do not.
QJsonObject SignalingTestClient::peerSignal(quint64 target, const QString& connectionId,
                                            const QString& purpose, const QString& selectionId) const {
    QJsonObject message = stamped(QStringLiteral("peer-signal"));
    message.insert(QLatin1String("targetNodeId"), static_cast<qint64>(target));
    message.insert(QLatin1String("connectionId"), connectionId);
    message.insert(QLatin1String("purpose"), purpose);
    QJsonObject payload;
    payload.insert(QLatin1String("kind"), QStringLiteral("webrtc-description"));
    payload.insert(QLatin1String("sdp"), QStringLiteral("v=0"));
    message.insert(QLatin1String("payload"), payload);
    if (!selectionId.isEmpty()) {
        message.insert(QLatin1String("selectionId"), selectionId);
    }
    return message;
}
