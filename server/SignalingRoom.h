#pragma once

#include "server/ClientMessage.h"
#include "server/SignalingServerOptions.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>
#include <map>
#include <optional>

class QWebSocket;

namespace quor {

// One live room: the authoritative tree of a Host and its Viewers, its revision counter, the parent
// selections it has offered and the watchdogs that step in when a client goes quiet. Lives on the
// server's thread; the server owns it and hands it the sockets of its nodes, which it only writes to
// (and closes when the room ends). Every change raises the revision by one.
class SignalingRoom : public QObject {
    Q_OBJECT
public:
    SignalingRoom(QString code, QString resumeToken, QJsonObject mediaProfile,
                  const SignalingServerOptions& options, QObject* parent = nullptr);
    ~SignalingRoom() override;

    QString code() const { return code_; }
    bool resumeTokenMatches(const QString& token) const;
    int nodeCount() const { return static_cast<int>(nodes_.size()); }
    bool isFull() const;
    bool isClosed() const { return closed_; }

    // The Host's socket: a fresh room ("room-created") or a resume ("room-resumed"). On a resume the
    // server has already let go of any older Host socket.
    void attachHost(QWebSocket* socket, bool resumed);
    // Adds a Viewer and answers "room-joined"; returns its node id.
    quint64 addViewer(QWebSocket* socket, const QString& displayName);

    // The node's socket is gone. A Viewer leaves the room. A Host that said goodbye (close code 1000)
    // closes the room; one that dropped keeps it for the resume grace.
    void nodeDisconnected(quint64 nodeId, bool normalClose);

    void handleMessage(quint64 nodeId, const ClientMessage& message);

    // Nodes and edges as the server sees them, for tests and diagnosis.
    QJsonObject snapshot() const;

Q_SIGNALS:
    void logLine(const QString& line);
    // The room has ended; every Viewer has been told and closed. The server forgets it.
    void closed(const QString& code);

private:
    struct Node {
        quint64 id = 0;
        QString displayName;
        QPointer<QWebSocket> socket;
        std::optional<quint64> parent;
        QString edgeConnectionId;
        qint64 edgeSinceMs = 0;
        bool linkReady = false;
        bool relayReady = false;
        // The last selection offered; its candidates stay known (for probe signals) until the next one.
        QString selectionId;
        QSet<quint64> selectionCandidates;
        bool awaitingSelectParent = false;
        qint64 lastOfferMs = 0;
        bool offered = false;
        bool reofferPending = false;
        QString reofferReason;
        std::optional<quint64> previousParent;
        // Set when the node stopped reading and its socket is being aborted; written while sending,
        // which is why it may change on a const node.
        mutable bool cutOff = false;
    };

    qint64 nowMs() const { return clock_.elapsed(); }
    quint64 bumpRevision();
    Node* findNode(quint64 id);
    bool isConnected(const Node& node) const;
    std::optional<int> depthOf(const Node& node) const;
    int childCount(quint64 id) const;
    bool hasChildren(quint64 id) const { return childCount(id) > 0; }

    QJsonObject nodeJson(const Node& node) const;
    QJsonArray nodesJson() const;
    QJsonArray candidatesFor(const Node& requester) const;
    QJsonObject newSelection(Node& node);

    void deliver(const Node& node, const QString& text);
    void send(const Node& node, const QJsonObject& message);
    void sendToAll(const QJsonObject& message, std::optional<quint64> exceptA = std::nullopt,
                   std::optional<quint64> exceptB = std::nullopt);
    void refuse(const Node& node, const QString& code, const QString& text);

    void handleSelectParent(Node& node, const ClientMessage& message);
    void handleLinkReady(Node& node, const ClientMessage& message);
    void handleLinkFailed(Node& node, const ClientMessage& message);
    void handlePeerSignal(Node& node, const ClientMessage& message);
    bool signalAuthorized(const Node& source, const Node& target, const ClientMessage& message) const;

    void removeViewer(quint64 nodeId);
    void dropEdge(Node& child, const QString& why);
    void requestReoffer(Node& node, const QString& reason);
    void reoffer(Node& node);
    void offerWaitingViewers();
    void closeRoom(const QString& why);
    void sweep();
    void scheduleSweep();

    const SignalingServerOptions options_;
    const QString code_;
    const QString resumeToken_;
    const QJsonObject mediaProfile_;
    std::map<quint64, Node> nodes_;
    quint64 revision_ = 0;
    quint64 nextViewerId_ = 1;
    std::optional<qint64> hostGraceDeadlineMs_;
    bool closed_ = false;
    QElapsedTimer clock_;
    QTimer sweepTimer_;
};

} // namespace quor
