#pragma once

#include "server/SignalingServerOptions.h"

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <map>

class QWebSocket;

namespace quor {

// One room of the star-shaped protocol 3: one host and its viewers, between whom the server only
// relays. The host may drop and take the room back with its resume token within the grace period;
// meanwhile the viewers wait, and the resumed host hears of each of them again. Lives on the
// server's thread.
class StarRoom : public QObject {
    Q_OBJECT
public:
    StarRoom(QString code, QString resumeToken, const SignalingServerOptions& options, QObject* parent);

    const QString& code() const { return code_; }
    bool resumeTokenMatches(const QString& token) const { return !token.isEmpty() && token == resumeToken_; }
    bool isFull() const;
    QWebSocket* host() const { return host_; }

    // Sends the room receipt; after a resume, announces every waiting viewer again.
    void attachHost(QWebSocket* socket, bool resumed);
    // The viewer hears "room-joined" before the host hears "viewer-joined".
    quint64 addViewer(QWebSocket* socket, const QJsonObject& hello);
    // False when no such viewer is in the room (it may just have left): the payload is dropped.
    bool relayFromHost(quint64 viewerId, const QJsonObject& payload);
    bool relayFromViewer(quint64 viewerId, const QJsonObject& payload);

    // A host that says goodbye closes the room; one that drops has the grace period to come back.
    void hostDisconnected(bool goodbye);
    void viewerDisconnected(quint64 viewerId);

Q_SIGNALS:
    void logLine(const QString& line);
    void closed(const QString& code); // the room is gone; its viewers have been told and closed

private:
    struct Viewer {
        QWebSocket* socket = nullptr;
        QJsonObject hello;
    };

    void deliver(QWebSocket* socket, const QJsonObject& message);
    void announceViewer(quint64 viewerId, const Viewer& viewer);
    void closeRoom(const QString& why);

    const QString code_;
    const QString resumeToken_;
    const SignalingServerOptions& options_;
    QWebSocket* host_ = nullptr;
    std::map<quint64, Viewer> viewers_; // ordered, so that a resumed host hears of them in join order
    quint64 nextViewerId_ = 1;
    QTimer graceTimer_;
    bool closed_ = false;
};

} // namespace quor
