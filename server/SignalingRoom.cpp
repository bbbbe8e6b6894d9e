/*
 * Runs one room as a tree with the Host as node 0 and Viewers hanging either under it or under a
 * depth-1 Viewer that relays. A joining Viewer is offered a selection of candidate parents. Its
 * select-parent answer is checked against the current candidates and becomes an edge with its own
 * connection id. Link-ready, link-failed, departures and watchdog timeouts then either promote a
 * relay or send the node back through requestReoffer for a fresh selection. Every outgoing message
 * goes through deliver, which cuts off a socket that stops reading. One single-shot timer, rearmed
 * by scheduleSweep after each change, fires sweep at the earliest pending deadline.
 */
#include "server/SignalingRoom.h"

#include "server/ServerMessages.h"
#include "server/ServerProtocol.h"

#include <QDateTime>
#include <QUuid>
#include <QWebSocket>
#include <algorithm>
#include <limits>

namespace quor {

using namespace quor::server;
namespace msg = quor::serverMessages;

namespace {

// A random UUID without braces, used both as a selection id and as an edge connection id, so a
// stale answer or signal carrying an older id never matches the current one.
QString freshId() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Joins the candidates' node ids with commas for log lines; candidates for the Host and node 3
// give "0,3", and an empty array gives an empty string.
QString idList(const QJsonArray& candidates) {
    QStringList ids;
    for (const QJsonValue& candidate : candidates) {
        ids.append(QString::number(candidate.toObject().value(QLatin1String("nodeId")).toInteger()));
    }
    return ids.join(QLatin1Char(','));
}

} // namespace

SignalingRoom::SignalingRoom(QString code, QString resumeToken, QJsonObject mediaProfile,
                             const SignalingServerOptions& options, QObject* parent)
    : QObject(parent)
    , options_(options)
    , code_(std::move(code))
    , resumeToken_(std::move(resumeToken))
    , mediaProfile_(std::move(mediaProfile))
    // Seeded from the wall clock so that a room made after a restart of the server can never hand out a
    // revision that a client still holds from an earlier room with the same code.
    , revision_(static_cast<quint64>(QDateTime::currentMSecsSinceEpoch())) {
    // nowMs() counts from here, so lastOfferMs, edgeSinceMs and the Host's grace deadline are all
    // milliseconds since the room was made, not wall-clock times.
    clock_.start();
    // Single-shot because scheduleSweep restarts it for whichever deadline is nearest after each
    // change, so at most one wakeup is ever pending.
    sweepTimer_.setSingleShot(true);
    sweepTimer_.setTimerType(Qt::PreciseTimer);
    connect(&sweepTimer_, &QTimer::timeout, this, &SignalingRoom::sweep);
    // The Host exists from construction, before attachHost gives it a socket. It is relay-ready
    // from the start because it feeds media itself and never waits for a link of its own.
    Node host;
    host.id = 0;
    host.relayReady = true;
    nodes_.emplace(0, host);
}

SignalingRoom::~SignalingRoom() = default;

// Tokens of different byte lengths are rejected at once. Otherwise each byte pair is XORed and
// ORed into one accumulator, which stays zero only if every byte matched.
bool SignalingRoom::resumeTokenMatches(const QString& token) const {
    // Compare every character so the time taken says nothing about how much of a guess was right.
    const QByteArray a = token.toUtf8();
    const QByteArray b = resumeToken_.toUtf8();
    if (a.size() != b.size()) {
        return false;
    }
    char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) {
        difference = static_cast<char>(difference | (a[i] ^ b[i]));
    }
    return difference == 0;
}

// The Host counts as a node, so with maxNodesPerRoom at 8 the room is full once it holds the Host
// and seven Viewers.
bool SignalingRoom::isFull() const {
    return nodeCount() >= options_.maxNodesPerRoom;
}

// Pre-increment, so the caller gets the new revision; the first bump after construction returns
// the seed plus one.
quint64 SignalingRoom::bumpRevision() {
    return ++revision_;
}

// The pointer stays valid while other nodes are added, because std::map never moves its elements.
// It becomes dangling only if this node itself is erased.
SignalingRoom::Node* SignalingRoom::findNode(quint64 id) {
    const auto it = nodes_.find(id);
    return it == nodes_.end() ? nullptr : &it->second;
}

// The QPointer goes null once the socket object is destroyed. A node that deliver has cut off
// counts as gone even while its socket still reports ConnectedState.
bool SignalingRoom::isConnected(const Node& node) const {
    return node.socket && !node.cutOff && node.socket->state() == QAbstractSocket::ConnectedState;
}

// The Host is depth 0, a Viewer with no parent has no depth, a Viewer under the Host is depth 1,
// and any other parent means depth 2.
std::optional<int> SignalingRoom::depthOf(const Node& node) const {
    if (node.id == 0) {
        return 0;
    }
    if (!node.parent) {
        return std::nullopt;
    }
    // A Viewer that has children is only ever offered the Host, so the tree is at most two levels deep.
    return *node.parent == 0 ? 1 : 2;
}

// A full scan of the node table counting the nodes whose parent is id; with no children, or an
// unknown id, the result is 0.
int SignalingRoom::childCount(quint64 id) const {
    return static_cast<int>(std::count_if(nodes_.begin(), nodes_.end(), [id](const auto& entry) {
        return entry.second.parent && *entry.second.parent == id;
    }));
}

// parentNodeId and depth are left out for a Viewer without a parent, so clients can tell an
// unattached node by their absence.
QJsonObject SignalingRoom::nodeJson(const Node& node) const {
    QJsonObject object;
    object.insert(QLatin1String("nodeId"), static_cast<qint64>(node.id));
    object.insert(QLatin1String("displayName"), node.displayName);
    object.insert(QLatin1String("relayReady"), node.relayReady);
    if (node.parent) {
        object.insert(QLatin1String("parentNodeId"), static_cast<qint64>(*node.parent));
    }
    if (const auto depth = depthOf(node)) {
        object.insert(QLatin1String("depth"), *depth);
    }
    return object;
}

QJsonArray SignalingRoom::nodesJson() const {
    QJsonArray nodes;
    for (const auto& [id, node] : nodes_) {
        nodes.append(nodeJson(node));
    }
    return nodes;
}

// With hostFanOut at 3, a connected Host with 2 children is offered first, then each connected,
// relay-ready depth-1 Viewer holding fewer than relayFanOut children, in ascending id order. The
// Host itself always gets an empty list: it is excluded from the first check, and any depth-1 node
// would be its child, so the early return applies.
QJsonArray SignalingRoom::candidatesFor(const Node& requester) const {
    QJsonArray candidates;
    const Node& host = nodes_.at(0);
    if (requester.id != 0 && isConnected(host) && childCount(0) < options_.hostFanOut) {
        QJsonObject candidate;
        candidate.insert(QLatin1String("nodeId"), 0);
        candidate.insert(QLatin1String("depth"), 0);
        candidate.insert(QLatin1String("kind"), kHostKind);
        candidate.insert(QLatin1String("displayName"), host.displayName);
        candidates.append(candidate);
    }
    // A Viewer with children of its own may only hang under the Host, or the tree would grow a third level.
    if (hasChildren(requester.id)) {
        return candidates;
    }
    for (const auto& [id, node] : nodes_) {
        if (id == 0 || id == requester.id || !isConnected(node) || depthOf(node) != 1 || !node.relayReady ||
            childCount(id) >= options_.relayFanOut) {
            continue;
        }
        QJsonObject candidate;
        candidate.insert(QLatin1String("nodeId"), static_cast<qint64>(id));
        candidate.insert(QLatin1String("depth"), 1);
        candidate.insert(QLatin1String("kind"), kRelayKind);
        candidate.insert(QLatin1String("displayName"), node.displayName);
        candidates.append(candidate);
    }
    return candidates;
}

// Replaces the node's previous round entirely: new id, new candidate set, and the selection
// watchdog restarted from now. An empty candidate list still leaves the node awaiting a parent;
// offerWaitingViewers looks for exactly those nodes when a slot opens.
QJsonObject SignalingRoom::newSelection(Node& node) {
    const QJsonArray candidates = candidatesFor(node);
    node.selectionId = freshId();
    node.selectionCandidates.clear();
    for (const QJsonValue& candidate : candidates) {
        node.selectionCandidates.insert(
            static_cast<quint64>(candidate.toObject().value(QLatin1String("nodeId")).toInteger()));
    }
    node.awaitingSelectParent = true;
    node.offered = true;
    node.lastOfferMs = nowMs();
    node.reofferPending = false;
    QJsonObject selection;
    selection.insert(QLatin1String("selectionId"), node.selectionId);
    selection.insert(QLatin1String("candidates"), candidates);
    Q_EMIT logLine(QStringLiteral("room %1: node %2 offered selection %3 [%4]")
                       .arg(code_)
                       .arg(node.id)
                       .arg(node.selectionId, idList(candidates)));
    return selection;
}

// Silently drops text for a node that is not connected. The backlog is checked after queueing, so
// the message that crosses kMaxQueuedOutputBytes is still queued before the cut-off.
void SignalingRoom::deliver(const Node& node, const QString& text) {
    if (!isConnected(node)) {
        return;
    }
    QWebSocket* socket = node.socket;
    socket->sendTextMessage(text);
    if (socket->bytesToWrite() > kMaxQueuedOutputBytes) {
        Q_EMIT logLine(QStringLiteral("room %1: node %2 is not reading (%3 bytes queued), cutting it off")
                           .arg(code_)
                           .arg(node.id)
                           .arg(socket->bytesToWrite()));
        // Queued: aborting here would remove the node while the caller may be walking the node table.
        // Until the abort has run the node counts as gone, so nothing more is queued for it.
        node.cutOff = true;
        QMetaObject::invokeMethod(socket, &QWebSocket::abort, Qt::QueuedConnection);
    }
}

void SignalingRoom::send(const Node& node, const QJsonObject& message) {
    deliver(node, QString::fromUtf8(msg::serialize(message)));
}

// Serialized once for all recipients. An exception left as nullopt never equals a node id, so by
// default every node, including the Host, receives the message.
void SignalingRoom::sendToAll(const QJsonObject& message, std::optional<quint64> exceptA,
                              std::optional<quint64> exceptB) {
    const QString text = QString::fromUtf8(msg::serialize(message));
    for (const auto& [id, node] : nodes_) {
        if (id != exceptA && id != exceptB) {
            deliver(node, text);
        }
    }
}

// Answers with an error message only; the node stays in the room and its socket stays open.
void SignalingRoom::refuse(const Node& node, const QString& code, const QString& text) {
    Q_EMIT logLine(
        QStringLiteral("room %1: node %2 refused: %3 (%4)").arg(code_).arg(node.id).arg(code, text));
    send(node, msg::error(code, text));
}

// Clears the cut-off mark left by any previous socket and cancels the grace deadline, so sweep
// will not close a resumed room. The receipt carries the current revision without raising it.
void SignalingRoom::attachHost(QWebSocket* socket, bool resumed) {
    Node& host = nodes_.at(0);
    host.socket = socket;
    host.cutOff = false;
    hostGraceDeadlineMs_.reset();
    const QString type = resumed ? kRoomResumed : kRoomCreated;
    send(host, msg::roomReceipt(type, code_, 0, revision_, mediaProfile_, resumeToken_, nodesJson(), {}));
    Q_EMIT logLine(resumed ? QStringLiteral("room %1: host resumed at revision %2").arg(code_).arg(revision_)
                           : QStringLiteral("room %1: created (%2, %3 kbps)")
                                 .arg(code_, mediaProfile_.value(QLatin1String("quality")).toString())
                                 .arg(mediaProfile_.value(QLatin1String("videoBitrateKbps")).toInt()));
    // While the Host was gone, isConnected excluded it from every candidate list, so Viewers left
    // with empty selections may now be offered the Host.
    if (resumed) {
        offerWaitingViewers();
    }
    scheduleSweep();
}

// Ids come from a counter that only grows, so a departed Viewer's id is never handed to a later
// one. The selection is built after the node is stored, and the receipt's node list already
// contains it.
quint64 SignalingRoom::addViewer(QWebSocket* socket, const QString& displayName) {
    Node viewer;
    viewer.id = nextViewerId_++;
    viewer.displayName = displayName;
    viewer.socket = socket;
    const quint64 id = viewer.id;
    Node& node = nodes_.emplace(id, viewer).first->second;
    const quint64 revision = bumpRevision();
    const QJsonObject selection = newSelection(node);
    send(node, msg::roomReceipt(kRoomJoined, code_, id, revision, mediaProfile_, {}, nodesJson(), selection));
    // Everyone except the newcomer learns of it at the same revision the newcomer's receipt
    // carried.
    sendToAll(msg::nodeJoined(revision, nodeJson(node)), id);
    Q_EMIT logLine(QStringLiteral("room %1: node %2 joined (\"%3\"), revision %4")
                       .arg(code_)
                       .arg(id)
                       .arg(displayName)
                       .arg(revision));
    scheduleSweep();
    return id;
}

// After closeRoom the room ignores further disconnects. A departing Viewer is removed at once,
// while the Host's node is never removed here.
void SignalingRoom::nodeDisconnected(quint64 nodeId, bool normalClose) {
    if (closed_) {
        return;
    }
    if (nodeId != 0) {
        removeViewer(nodeId);
        scheduleSweep();
        return;
    }
    if (normalClose) {
        closeRoom(QStringLiteral("host left"));
        return;
    }
    // With no socket the Host fails isConnected, so it drops out of every candidate list until
    // attachHost runs again.
    nodes_.at(0).socket = nullptr;
    hostGraceDeadlineMs_ = nowMs() + options_.resumeGraceMs;
    Q_EMIT logLine(QStringLiteral("room %1: host dropped, keeping the room for %2 ms")
                       .arg(code_)
                       .arg(options_.resumeGraceMs));
    scheduleSweep();
}

// A message from an unknown node or into a closed room is dropped without an answer. The sweep is
// rescheduled afterwards because each handler can move an offer, edge or re-offer deadline.
void SignalingRoom::handleMessage(quint64 nodeId, const ClientMessage& message) {
    Node* node = findNode(nodeId);
    if (!node || closed_) {
        return;
    }
    if (message.stampRoomCode != code_) {
        refuse(*node, kTopologyStale,
               QStringLiteral("message stamped for room %1").arg(printable(message.stampRoomCode, 16)));
        return;
    }
    switch (message.type) {
    case ClientMessage::Type::SelectParent:
        handleSelectParent(*node, message);
        break;
    case ClientMessage::Type::LinkReady:
        handleLinkReady(*node, message);
        break;
    case ClientMessage::Type::LinkFailed:
        handleLinkFailed(*node, message);
        break;
    case ClientMessage::Type::PeerSignal:
        handlePeerSignal(*node, message);
        break;
    case ClientMessage::Type::CreateRoom:
    case ClientMessage::Type::JoinRoom:
        break; // the server answers these itself
    }
    scheduleSweep();
}

// Two checks apply: the chosen parent must be in the offer the node received and must still
// qualify now. With hostFanOut at 2, if two Viewers were both offered the Host while it had one
// child, the second to answer finds childCount(0) at 2 and is refused and re-offered.
void SignalingRoom::handleSelectParent(Node& node, const ClientMessage& message) {
    if (!node.awaitingSelectParent || message.selectionId != node.selectionId) {
        // An answer to a round that has been replaced: the node is already working on the newer one, so
        // offering yet another would only restart it.
        refuse(node, kCandidateUnavailable,
               QStringLiteral("selection %1 is not the current one").arg(printable(message.selectionId, 64)));
        return;
    }
    const QJsonArray valid = candidatesFor(node);
    const bool stillValid =
        node.selectionCandidates.contains(message.parentNodeId) &&
        std::any_of(valid.begin(), valid.end(), [&message](const QJsonValue& candidate) {
            return static_cast<quint64>(candidate.toObject().value(QLatin1String("nodeId")).toInteger()) ==
                   message.parentNodeId;
        });
    if (!stillValid) {
        refuse(node, kCandidateUnavailable,
               QStringLiteral("node %1 cannot take this child now").arg(message.parentNodeId));
        requestReoffer(node, kReasonCandidateUnavailable);
        return;
    }
    // The parent exists here because it passed candidatesFor, which only lists nodes in the table.
    Node& parent = nodes_.at(message.parentNodeId);
    node.awaitingSelectParent = false;
    node.parent = parent.id;
    node.edgeConnectionId = freshId();
    node.edgeSinceMs = nowMs();
    // A fresh edge starts unconfirmed. The node also loses relay status until its new link is
    // reported ready at depth 1, so it is not offered as a parent meanwhile.
    node.linkReady = false;
    node.relayReady = false;
    const quint64 revision = bumpRevision();
    // The child first: it starts its upstream link, and the parent's offer must find it ready.
    send(node, msg::parentSelected(revision, parent.id, node.id, node.edgeConnectionId, message.measuredRttMs,
                                   mediaProfile_));
    send(parent,
         msg::childSelected(revision, parent.id, node.id, node.edgeConnectionId, message.measuredRttMs));
    // The child and parent are excluded because they just received their own messages at this
    // revision.
    sendToAll(msg::topologySnapshot(revision, nodesJson()), node.id, parent.id);
    Q_EMIT logLine(QStringLiteral("room %1: node %2 under node %3 (connection %4, rtt %5 ms), revision %6")
                       .arg(code_)
                       .arg(node.id)
                       .arg(parent.id)
                       .arg(node.edgeConnectionId)
                       .arg(message.measuredRttMs, 0, 'f', 1)
                       .arg(revision));
}

// The report must name the node's current parent and edge connection id. A repeated report for the
// same edge changes nothing.
void SignalingRoom::handleLinkReady(Node& node, const ClientMessage& message) {
    if (!node.parent || *node.parent != message.parentNodeId ||
        node.edgeConnectionId != message.connectionId) {
        refuse(node, kTopologyStale, QStringLiteral("link-ready for a link the room no longer has"));
        return;
    }
    if (node.linkReady) {
        return;
    }
    node.linkReady = true;
    Q_EMIT logLine(
        QStringLiteral("room %1: node %2 link to node %3 ready").arg(code_).arg(node.id).arg(*node.parent));
    // Only a depth-1 node becomes a relay, since the tree stops at two levels. Its new free slots
    // may serve Viewers that were left with nothing to try.
    if (depthOf(node) == 1) {
        node.relayReady = true;
        const quint64 revision = bumpRevision();
        sendToAll(msg::topologySnapshot(revision, nodesJson()));
        offerWaitingViewers();
    }
}

// The old parent may now have a free slot, so nodes left without candidates are offered again
// after this node's own re-offer.
void SignalingRoom::handleLinkFailed(Node& node, const ClientMessage& message) {
    if (!node.parent || *node.parent != message.parentNodeId ||
        node.edgeConnectionId != message.connectionId) {
        refuse(node, kTopologyStale, QStringLiteral("link-failed for a link the room no longer has"));
        return;
    }
    dropEdge(node, QStringLiteral("link failed: %1").arg(message.reason));
    requestReoffer(node, kReasonLinkFailed);
    offerWaitingViewers();
}

// For probes, a Viewer offered [0, 3] may signal node 3, and node 3 may signal that Viewer back;
// both the Host and non-candidates are refused. For media, one of the pair must be the other's
// child and the message must carry that child's current edge connection id.
bool SignalingRoom::signalAuthorized(const Node& source, const Node& target,
                                     const ClientMessage& message) const {
    if (message.purpose == kProbePurpose) {
        // A Viewer probes the candidates of its current selection, and they answer.
        return (source.id != 0 && source.selectionCandidates.contains(target.id)) ||
               (target.id != 0 && target.selectionCandidates.contains(source.id));
    }
    // Media flows only along an edge, under that edge's connection id.
    const Node* child = nullptr;
    if (source.parent == target.id) {
        child = &source;
    } else if (target.parent == source.id) {
        child = &target;
    }
    return child && child->edgeConnectionId == message.connectionId;
}

// The message is forwarded unchanged except for sourceNodeId. QJsonObject::insert replaces any
// existing key, so the receiver always sees the room's idea of the sender.
void SignalingRoom::handlePeerSignal(Node& node, const ClientMessage& message) {
    const Node* target = findNode(message.targetNodeId);
    if (!target || target->id == node.id || !isConnected(*target) ||
        !signalAuthorized(node, *target, message)) {
        refuse(node, kSignalNotAuthorized,
               QStringLiteral("no %1 link to node %2 under connection %3")
                   .arg(message.purpose)
                   .arg(message.targetNodeId)
                   .arg(printable(message.connectionId, 64)));
        return;
    }
    QJsonObject forwarded = message.raw;
    forwarded.insert(QLatin1String("sourceNodeId"), static_cast<qint64>(node.id));
    send(*target, forwarded);
}

// The node is erased before the walk so it is absent from everything sent afterwards. Its children
// are collected first and re-offered only after "node-left" has gone out. Their parent is already
// cleared, so reoffer does not drop their edge a second time or raise the revision again.
void SignalingRoom::removeViewer(quint64 nodeId) {
    const auto it = nodes_.find(nodeId);
    if (it == nodes_.end()) {
        return;
    }
    nodes_.erase(it);
    const quint64 revision = bumpRevision();
    QList<quint64> orphans;
    for (auto& [id, node] : nodes_) {
        if (node.parent == nodeId) {
            // The same change the clients make when they apply "node-left".
            node.previousParent = node.parent;
            node.parent.reset();
            node.edgeConnectionId.clear();
            node.linkReady = false;
            node.relayReady = false;
            orphans.append(id);
        }
    }
    sendToAll(msg::nodeLeft(revision, nodeId));
    Q_EMIT logLine(QStringLiteral("room %1: node %2 left, revision %3").arg(code_).arg(nodeId).arg(revision));
    for (const quint64 orphan : orphans) {
        requestReoffer(nodes_.at(orphan), kReasonParentLeft);
    }
    offerWaitingViewers();
}

// The old parent is kept in previousParent so the following reconnect-required can name it. The
// broadcast raises the revision once per dropped edge.
void SignalingRoom::dropEdge(Node& child, const QString& why) {
    Q_EMIT logLine(QStringLiteral("room %1: edge node %2 -> node %3 dropped (%4)")
                       .arg(code_)
                       .arg(child.id)
                       .arg(child.parent.value_or(0))
                       .arg(why));
    child.previousParent = child.parent;
    child.parent.reset();
    child.edgeConnectionId.clear();
    child.linkReady = false;
    child.relayReady = false;
    sendToAll(msg::topologySnapshot(bumpRevision(), nodesJson()));
}

// Cancels the current round at once, so a late select-parent is refused. With reofferSpacingMs at
// 1000 and the last offer at 4500, a request at 5000 only stays pending, and sweep sends the
// re-offer at 5500.
void SignalingRoom::requestReoffer(Node& node, const QString& reason) {
    node.awaitingSelectParent = false;
    node.selectionId.clear();
    node.reofferPending = true;
    node.reofferReason = reason;
    // Re-offers to one node are spaced so that a client that fails fast cannot make the server spin.
    if (!node.offered || nowMs() - node.lastOfferMs >= options_.reofferSpacingMs) {
        reoffer(node);
    }
}

// A node that is no longer connected gets no new round. The message carries the current revision,
// which dropEdge may just have raised.
void SignalingRoom::reoffer(Node& node) {
    if (!isConnected(node)) {
        node.reofferPending = false; // its disconnect removes it from the room
        return;
    }
    if (node.parent) {
        dropEdge(node, node.reofferReason);
    }
    const QJsonObject selection = newSelection(node);
    send(node, msg::reconnectRequired(revision_, node.reofferReason, node.previousParent, selection));
    Q_EMIT logLine(QStringLiteral("room %1: node %2 asked to reconnect (%3)")
                       .arg(code_)
                       .arg(node.id)
                       .arg(node.reofferReason));
    node.previousParent.reset();
}

// Matches nodes whose current round offered no candidates but that would get some now.
// requestReoffer can broadcast but never erases a node, so the walk over nodes_ stays valid.
void SignalingRoom::offerWaitingViewers() {
    for (auto& [id, node] : nodes_) {
        // Only nodes left with nothing to try: a node with candidates is busy probing them.
        if (id != 0 && !node.parent && node.awaitingSelectParent && node.selectionCandidates.isEmpty() &&
            !candidatesFor(node).isEmpty()) {
            requestReoffer(node, kReasonParentAvailable);
        }
    }
}

// Marked closed first, so disconnects triggered by the closes below return early in
// nodeDisconnected. The Host's socket is neither sent to nor closed here.
void SignalingRoom::closeRoom(const QString& why) {
    if (closed_) {
        return;
    }
    closed_ = true;
    sweepTimer_.stop();
    Q_EMIT logLine(QStringLiteral("room %1: closed (%2)").arg(code_, why));
    const QJsonObject closing = msg::roomClosed();
    for (auto& [id, node] : nodes_) {
        if (id != 0 && isConnected(node)) {
            send(node, closing);
            node.socket->close(QWebSocketProtocol::CloseCodeNormal, QStringLiteral("room closed"));
        }
    }
    Q_EMIT closed(code_);
}

// An expired Host grace period ends the room before any per-node work. For each Viewer only one
// branch applies: a pending re-offer first, then the selection watchdog, then the link watchdog.
void SignalingRoom::sweep() {
    const qint64 now = nowMs();
    if (hostGraceDeadlineMs_ && now >= *hostGraceDeadlineMs_) {
        closeRoom(QStringLiteral("host did not resume"));
        return;
    }
    for (auto& [id, node] : nodes_) {
        if (id == 0) {
            continue;
        }
        if (node.reofferPending) {
            if (now - node.lastOfferMs >= options_.reofferSpacingMs) {
                reoffer(node);
            }
        } else if (node.awaitingSelectParent && now - node.lastOfferMs >= options_.selectionWatchdogMs) {
            // The client never asks again on its own: a round that ended without a choice waits for us.
            requestReoffer(node, kReasonSelectionTimeout);
        } else if (node.parent && !node.linkReady && now - node.edgeSinceMs >= options_.linkWatchdogMs) {
            requestReoffer(node, kReasonLinkTimeout);
        }
    }
    scheduleSweep();
}

// Mirrors sweep's branch order so the timer targets exactly the deadline sweep would act on. With
// no deadlines the timer stops.
void SignalingRoom::scheduleSweep() {
    if (closed_) {
        return;
    }
    qint64 next = std::numeric_limits<qint64>::max();
    if (hostGraceDeadlineMs_) {
        next = *hostGraceDeadlineMs_;
    }
    for (const auto& [id, node] : nodes_) {
        if (id == 0) {
            continue;
        }
        if (node.reofferPending) {
            next = std::min(next, node.lastOfferMs + options_.reofferSpacingMs);
        } else if (node.awaitingSelectParent) {
            next = std::min(next, node.lastOfferMs + options_.selectionWatchdogMs);
        } else if (node.parent && !node.linkReady) {
            next = std::min(next, node.edgeSinceMs + options_.linkWatchdogMs);
        }
    }
    if (next == std::numeric_limits<qint64>::max()) {
        sweepTimer_.stop();
        return;
    }
    // An overdue deadline gives a negative delay, clamped to 0 so the sweep runs on the next
    // event-loop pass. Very distant deadlines are capped at the largest int the timer accepts.
    sweepTimer_.start(
        static_cast<int>(std::clamp<qint64>(next - nowMs(), 0, std::numeric_limits<int>::max())));
}

// Extends each node's client-facing JSON with server-side state and lists every edge with its
// connection id and link state. The Host counts as connected only while its socket is live.
QJsonObject SignalingRoom::snapshot() const {
    QJsonArray nodes;
    QJsonArray edges;
    for (const auto& [id, node] : nodes_) {
        QJsonObject entry = nodeJson(node);
        entry.insert(QLatin1String("connected"), isConnected(node));
        entry.insert(QLatin1String("awaitingSelectParent"), node.awaitingSelectParent);
        entry.insert(QLatin1String("selectionId"), node.selectionId);
        nodes.append(entry);
        if (node.parent) {
            QJsonObject edge;
            edge.insert(QLatin1String("parentNodeId"), static_cast<qint64>(*node.parent));
            edge.insert(QLatin1String("childNodeId"), static_cast<qint64>(id));
            edge.insert(QLatin1String("connectionId"), node.edgeConnectionId);
            edge.insert(QLatin1String("linkReady"), node.linkReady);
            edges.append(edge);
        }
    }
    QJsonObject object;
    object.insert(QLatin1String("roomCode"), code_);
    object.insert(QLatin1String("topologyRevision"), static_cast<qint64>(revision_));
    object.insert(QLatin1String("hostConnected"), isConnected(nodes_.at(0)));
    object.insert(QLatin1String("nodes"), nodes);
    object.insert(QLatin1String("edges"), edges);
    return object;
}

} // namespace quor
