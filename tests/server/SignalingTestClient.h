#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebSocket>
#include <optional>

// A raw protocol 4 client for server tests: sends JSON objects as text frames and collects every
// message the server sends, so a test can wait for the next message of a given type with a deadline.
class SignalingTestClient : public QObject {
    Q_OBJECT
public:
    explicit SignalingTestClient(QObject* parent = nullptr);

    bool open(const QUrl& url, int timeoutMs = 5000);
    void send(const QJsonObject& message);
    void sendRaw(const QString& text);
    QWebSocket& socket() { return socket_; }

    // Waits for the next not yet taken message of `type` and takes it (earlier messages of other types
    // stay queued). Empty when none arrives within the deadline.
    std::optional<QJsonObject> next(const QString& type, int timeoutMs = 5000);
    // True when no message of `type` is queued or arrives within `windowMs`.
    bool noneWithin(const QString& type, int windowMs);
    bool waitClosed(int timeoutMs = 5000);
    QList<QJsonObject> pending() const { return received_; }

    // Protocol 4 client messages with their stamp.
    static QJsonObject createRoom(const QString& quality = QStringLiteral("720p30"), int kbps = 4000);
    static QJsonObject resumeRoom(const QString& roomCode, const QString& token);
    static QJsonObject joinRoom(const QString& roomCode, const QString& displayName = QString());
    QJsonObject selectParent(const QString& selectionId, quint64 parent, double rttMs = 12.5) const;
    QJsonObject linkReady(quint64 parent, const QString& connectionId) const;
    QJsonObject linkFailed(quint64 parent, const QString& connectionId, const QString& reason) const;
    QJsonObject peerSignal(quint64 target, const QString& connectionId, const QString& purpose,
                           const QString& selectionId = QString()) const;

    // Remembered from this client's room receipt.
    QString roomCode;
    quint64 nodeId = 0;
    quint64 revision = 0;

private:
    static QJsonObject base(const QString& type);
    QJsonObject stamped(const QString& type) const;
    std::optional<QJsonObject> take(const QString& type);

    QWebSocket socket_;
    QList<QJsonObject> received_;
};
