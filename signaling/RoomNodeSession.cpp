/*
 * Runs one node's signaling session over a single WebSocket. open() resets the session, builds the
 * ws or wss URL and dials; onConnected() sends create-room (Host) or join-room (Viewer); a room
 * receipt moves the state from Joining to Active. While Active, server messages are read by the
 * wire reader, applied to the RoomTopology copy and re-emitted as signals, and outgoing tree
 * messages and peer signals carry the room code and local topology revision. Every lost connection
 * ends in onDisconnected(). It stops for good when m_leaving or m_fatal was set first, and
 * otherwise schedules one retry on the single-shot timer with doubling delay.
 */
#include "signaling/RoomNodeSession.h"

#include "signaling/ClientMessageWriter.h"
#include "signaling/ServerMessageReader.h"
#include "signaling/SignalingConstants.h"

#include <QSettings>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QWebSocketProtocol>
#include <algorithm>

namespace quor {

namespace {

// The back-off doubles at most this many times, so attempts settle at 16x the base delay.
constexpr int kMaxReconnectDoublings = 4;
// Upper bound of any single delay (20x the base); with four doublings it is never reached, it only
// guards against a change of the doubling limit.
constexpr int kReconnectDelayCapFactor = 20;

// Close reason of the closing handshake that closeSocket() starts on a connected socket, on
// leave() or after a room-closed message.
const QString kLeavingReason = QStringLiteral("leaving room");

} // namespace

// The socket gets no QObject parent because it is a member and is destroyed with the session; the
// TLS probe defaults to the Qt backend check until a test replaces it.
RoomNodeSession::RoomNodeSession(QObject* parent)
    : QObject(parent)
    , m_socket(QString(), QWebSocketProtocol::Version13, nullptr)
    , m_tlsSupported(&QSslSocket::supportsSsl) {
    // Registered so that signals carrying these types can also cross queued connections.
    qRegisterMetaType<ParentCandidate>();
    qRegisterMetaType<QList<ParentCandidate>>();
    qRegisterMetaType<RoomNodeSession::State>();

    // Caps what the server can make this client buffer in one frame or one message.
    m_socket.setMaxAllowedIncomingFrameSize(signaling::kMaxIncomingBytes);
    m_socket.setMaxAllowedIncomingMessageSize(signaling::kMaxIncomingBytes);
    // Single-shot, so each disconnect schedules exactly one attempt, and the next one is scheduled
    // only by the next disconnect.
    m_reconnectTimer.setSingleShot(true);

    connect(&m_socket, &QWebSocket::connected, this, &RoomNodeSession::onConnected);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, &RoomNodeSession::onTextMessageReceived);
    connect(&m_socket, &QWebSocket::disconnected, this, &RoomNodeSession::onDisconnected);
    // qOverload selects the error signal rather than the error() accessor of the same name.
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &RoomNodeSession::onSocketError);
    connect(&m_socket, &QWebSocket::sslErrors, this, &RoomNodeSession::onSslErrors);
    connect(&m_reconnectTimer, &QTimer::timeout, this, &RoomNodeSession::onReconnectTimeout);
}

RoomNodeSession::~RoomNodeSession() {
    // No handler may run while the session is half destroyed, and the server learns of the departure
    // from the dropped connection, not from a closing handshake.
    disconnect(&m_socket, nullptr, this, nullptr);
    m_socket.abort();
}

std::chrono::milliseconds RoomNodeSession::reconnectDelay(std::chrono::milliseconds base, int attempts) {
    // With the default base of 500 ms, attempts 0, 1, 2, 3 and 4 give 500, 1000, 2000, 4000 and
    // 8000 ms, and every later attempt stays at 8000; a negative count is treated as 0.
    const int doublings = std::clamp(attempts, 0, kMaxReconnectDoublings);
    // 1 << doublings is at most 16, so the cap of 20x the base never wins while the doubling limit
    // is 4.
    return std::min(base * (1 << doublings), base * kReconnectDelayCapFactor);
}

// Room code and resume token are cleared, so the first connect sends a fresh create-room; a
// reconnect goes through openSocket() only and keeps whatever a receipt stored, which lets the
// Host resume its room.
bool RoomNodeSession::startHost(const QString& serverHost, quint16 serverPort, const HostSettings& settings,
                                bool useTls) {
    m_hostSettings = settings;
    m_roomCode.clear();
    m_resumeToken.clear();
    return open(Role::Host, serverHost, serverPort, useTls);
}

bool RoomNodeSession::joinRoom(const QString& serverHost, quint16 serverPort, const QString& roomCode,
                               bool useTls, const QString& displayName) {
    m_roomCode = roomCode.trimmed();
    m_displayName = displayName.trimmed();
    // An empty name after trimming falls back to the saved nickname, which may itself be empty.
    if (m_displayName.isEmpty())
        m_displayName = QSettings().value(QStringLiteral("viewer/nickname")).toString().trimmed();
    return open(Role::Viewer, serverHost, serverPort, useTls);
}

// Returns false only when TLS is asked for but unavailable; everything after that, including
// failure to connect, is reported through signals and lastError().
bool RoomNodeSession::open(Role role, const QString& serverHost, quint16 serverPort, bool useTls) {
    if (useTls && !m_tlsSupported()) {
        m_lastError = tr("当前 Qt 运行环境不支持 TLS");
        log(m_lastError);
        return false;
    }
    // Drops any previous connection before the flags that steer the disconnect handler are reset.
    m_socket.abort();
    m_role = role;
    m_leaving = false;
    m_fatal = false;
    m_reconnectAttempts = 0;
    m_lastError.clear();
    m_selfNodeId.reset();
    // Clearing resets the topology revision to 0, so the new room's first snapshot is accepted
    // whatever revision it carries.
    m_topology.clear();
    m_useTls = useTls;

    const QString host = serverHost.trimmed();
    m_serverUrl = QUrl();
    m_serverUrl.setScheme(useTls ? QStringLiteral("wss") : QStringLiteral("ws"));
    m_serverUrl.setHost(host);
    m_serverUrl.setPort(serverPort);
    m_serverUrl.setPath(signaling::kSignalingPath);

    log(useTls ? tr("正在通过 WSS 连接信令服务器 %1:%2").arg(host).arg(serverPort)
               : tr("正在通过测试用 WS 连接信令服务器 %1:%2").arg(host).arg(serverPort));
    // Must precede openSocket(): onConnected() proceeds only from Connecting.
    setState(State::Connecting);
    openSocket();
    return true;
}

// Used for the first connect and for every retry; the URL was fixed by open().
void RoomNodeSession::openSocket() {
    if (m_useTls) {
        // Read at every connect, so a CA added to the default configuration later still counts.
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setProtocol(QSsl::TlsV1_2OrLater);
        m_socket.setSslConfiguration(configuration);
    }
    m_socket.open(m_serverUrl);
}

// Brings the socket down so that onDisconnected() runs exactly once. An unconnected socket will
// emit no disconnected signal, so the handler is called directly. A connected socket performs the
// closing handshake, and its disconnected signal follows. Any other state is aborted.
void RoomNodeSession::closeSocket() {
    switch (m_socket.state()) {
    case QAbstractSocket::UnconnectedState:
        onDisconnected();
        break;
    case QAbstractSocket::ConnectedState:
        m_socket.close(QWebSocketProtocol::CloseCodeNormal, kLeavingReason);
        break;
    default:
        // close() on a socket that is still connecting reports a spurious "Invalid socket descriptor"
        // error; abort() only reports the disconnect, which runs the disconnect handling.
        m_socket.abort();
        // Calls the handler directly if the abort did not already bring the session to
        // Disconnected; its guard makes a second call harmless.
        if ((m_leaving || m_fatal) && m_state != State::Disconnected)
            onDisconnected();
        break;
    }
}

// The flag is set before closing so that the disconnect handler ends the session instead of
// retrying, and the timer is stopped so a pending retry cannot reopen the socket.
void RoomNodeSession::leave() {
    m_leaving = true;
    m_reconnectTimer.stop();
    closeSocket();
}

void RoomNodeSession::setState(State state) {
    // Repeated Connecting across retries therefore emits stateChanged only once.
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void RoomNodeSession::log(const QString& message) {
    Q_EMIT logMessage(message);
}

// Nothing is queued: a message sent while the socket is not connected is dropped.
void RoomNodeSession::send(const QJsonObject& message) {
    if (m_socket.state() != QAbstractSocket::ConnectedState)
        return;
    m_socket.sendTextMessage(wire::toWireText(message));
}

void RoomNodeSession::sendPeerSignal(qulonglong targetNodeId, QString selectionId, QString connectionId,
                                     QString purpose, QJsonObject payload) {
    // Tree messages go out only while Active, so before a room receipt or during a reconnect they
    // are dropped.
    if (!canSendTreeMessage() || connectionId.isEmpty() || payload.isEmpty())
        return;
    // The same two purposes that readPeerSignal accepts on the receiving side.
    if (purpose != signaling::kProbePurpose && purpose != signaling::kMediaPurpose) {
        log(tr("拒绝发送未知用途的定向信令：%1").arg(purpose));
        return;
    }
    send(wire::writePeerSignal(stamp(), targetNodeId, selectionId, connectionId, purpose, payload));
}

void RoomNodeSession::sendSelectParent(QString selectionId, qulonglong parentNodeId, double measuredRttMs) {
    if (!canSendTreeMessage() || selectionId.isEmpty())
        return;
    send(wire::writeSelectParent(stamp(), selectionId, parentNodeId, measuredRttMs));
}

void RoomNodeSession::sendLinkReady(qulonglong parentNodeId, QString connectionId) {
    if (!canSendTreeMessage() || connectionId.isEmpty())
        return;
    send(wire::writeLinkReady(stamp(), parentNodeId, connectionId));
}

void RoomNodeSession::sendLinkFailed(qulonglong parentNodeId, QString connectionId, QString reason) {
    if (!canSendTreeMessage() || connectionId.isEmpty())
        return;
    send(wire::writeLinkFailed(stamp(), parentNodeId, connectionId, reason));
}

// The room code and the local topology revision at the moment of sending.
wire::Stamp RoomNodeSession::stamp() const {
    return wire::Stamp{m_roomCode, m_topology.revision()};
}

void RoomNodeSession::onConnected() {
    log(m_useTls ? tr("WSS 已建立，信令服务器证书验证成功") : tr("测试用 WS 连接已建立"));
    // A connect that arrives after the session left or failed (state Disconnected) sends nothing.
    if (m_state != State::Connecting)
        return;
    setState(State::Joining);
    if (m_role == Role::Viewer) {
        log(tr("已连接信令服务器，正在加入房间 %1").arg(m_roomCode));
        send(wire::writeJoinRoom(m_roomCode, m_displayName));
        return;
    }
    log(m_resumeToken.isEmpty() ? tr("已连接信令服务器，正在创建房间")
                                : tr("已连接信令服务器，正在恢复房间 %1").arg(m_roomCode));
    // After a reconnect the room code and resume token from the last receipt are sent along; on
    // the first start both are empty.
    send(
        wire::writeCreateRoom(m_roomCode, m_resumeToken, m_hostSettings.quality, m_hostSettings.bitrateKbps));
}

// Dispatch order: unreadable envelopes and a wrong protocol are fatal; error and room-closed are
// handled in any state; room receipts are handled next; everything else only while Active. A
// receipt type whose body fails to read falls through. While Active it matches no handler and is
// dropped; otherwise it is logged as ignored.
void RoomNodeSession::onTextMessageReceived(const QString& text) {
    const wire::ServerEnvelope envelope = wire::readServerEnvelope(text.toUtf8());
    if (envelope.status == wire::ServerEnvelope::Status::InvalidMessage) {
        failFatally(tr("信令服务器返回无效消息"));
        return;
    }
    if (envelope.status == wire::ServerEnvelope::Status::IncompatibleProtocol) {
        failFatally(tr("信令服务器协议不兼容"));
        return;
    }
    const QString& type = envelope.type;
    if (type == signaling::kError) {
        handleServerError(envelope.object);
        return;
    }
    if (type == signaling::kRoomClosed) {
        handleRoomClosed();
        return;
    }
    if (wire::isRoomReceiptType(type)) {
        if (const auto receipt = wire::readRoomReceipt(envelope.object)) {
            handleRoomReceipt(*receipt);
            return;
        }
    }
    if (m_state == State::Active) {
        handleActiveMessage(type, envelope.object);
        return;
    }
    log(tr("尚未加入房间，忽略消息：%1").arg(type));
}

void RoomNodeSession::handleServerError(const QJsonObject& message) {
    ErrorMessage error = wire::readError(message);
    if (error.message.isEmpty())
        error.message = tr("信令服务器拒绝请求");
    // A recoverable code only reaches the owner; the connection and state stay as they are.
    if (signaling::kRecoverableErrorCodes.contains(error.code)) {
        log(tr("信令服务器返回可恢复错误 [%1]：%2").arg(error.code, error.message));
        Q_EMIT signalingError(error.code, error.message);
        return;
    }
    Q_EMIT signalingError(error.code, error.message);
    // Any other code is signalled first, then ends the session without reconnect; a missing code
    // drops the bracketed part of the text.
    failFatally(error.code.isEmpty() ? tr("信令服务器错误：%1").arg(error.message)
                                     : tr("信令服务器错误 [%1]：%2").arg(error.code, error.message));
}

void RoomNodeSession::handleRoomClosed() {
    log(tr("房间已关闭"));
    // Emitted before the flag is set; a receiver that calls leave() meets the same flag and timer
    // handling.
    Q_EMIT roomClosed();
    m_leaving = true;
    m_reconnectTimer.stop();
    closeSocket();
}

void RoomNodeSession::handleRoomReceipt(const RoomReceipt& receipt) {
    // A receipt is accepted only once per connection; a second one, or one before the join was
    // sent, is fatal.
    if (m_state != State::Joining) {
        failFatally(tr("信令服务器返回了意外的房间回执"));
        return;
    }
    // Node id 0 means the Host. A Host must receive 0 and a Viewer any other id; a Viewer given 0
    // fails fatally.
    const bool hostNodeId = receipt.nodeId == 0;
    if (hostNodeId != (m_role == Role::Host)) {
        failFatally(tr("信令服务器返回的房间回执角色不匹配"));
        return;
    }

    // The server's room code replaces the requested one, which for a new Host room was empty.
    m_roomCode = receipt.roomCode;
    m_selfNodeId = receipt.nodeId;
    m_mediaProfile = receipt.mediaProfile;
    // A receipt without a token keeps the stored one, so a later reconnect can still resume.
    if (!receipt.resumeToken.isEmpty())
        m_resumeToken = receipt.resumeToken;

    if (receipt.nodes) {
        m_topology.applySnapshot(receipt.topologyRevision, *receipt.nodes);
    } else {
        // Without a node list the node knows only itself; the server's later events fill in the rest.
        TopologyNode self;
        self.nodeId = receipt.nodeId;
        self.displayName = m_displayName;
        // Only the Host gets a depth here; a Viewer has no parent yet, so its depth stays unset.
        if (hostNodeId)
            self.depth = 0;
        m_topology.applySnapshot(receipt.topologyRevision, {self});
    }

    // Reset only on a receipt, so the back-off keeps growing across connects that never reach
    // Active.
    m_reconnectAttempts = 0;
    // Active is set before the signals, so a receiver of roomReady can already send tree messages.
    setState(State::Active);
    Q_EMIT mediaProfileChanged();
    Q_EMIT topologyChanged(m_topology.revision());
    Q_EMIT roomReady(m_roomCode, receipt.nodeId);
    log(tr("已加入房间 %1，本机 node %2，媒体参数 %3 / %4 Kbps")
            .arg(m_roomCode)
            .arg(receipt.nodeId)
            .arg(m_mediaProfile.quality)
            .arg(m_mediaProfile.videoBitrateKbps));
    // The selection round is emitted last, after the owner has learnt its node id.
    if (receipt.selection)
        handleSelection(*receipt.selection);
}

void RoomNodeSession::handleSelection(const ParentSelection& selection) {
    // An empty round is still emitted, so the selection controller learns of it.
    if (selection.candidates.isEmpty())
        log(tr("选择轮 %1 没有可用父节点候选").arg(selection.selectionId));
    Q_EMIT parentSelectionRequested(selection.selectionId, selection.candidates);
}

// Peer signals are forwarded as they are. Other types go to the topology handler first and then to
// the tree handler; a type neither knows, or a known type whose body fails to read, is dropped
// without a log.
void RoomNodeSession::handleActiveMessage(const QString& type, const QJsonObject& message) {
    if (type == signaling::kPeerSignal) {
        if (const auto signal = wire::readPeerSignal(message)) {
            Q_EMIT peerSignalReceived(signal->sourceNodeId, signal->selectionId, signal->connectionId,
                                      signal->purpose, signal->payload);
        } else {
            log(tr("收到无效的定向信令"));
        }
        return;
    }
    if (!handleTopologyEvent(type, message))
        handleTreeEvent(type, message);
}

// Returns true when the type matched and its body was readable, whether or not the model accepted
// it; stale revisions are only logged.
bool RoomNodeSession::handleTopologyEvent(const QString& type, const QJsonObject& message) {
    if (type == signaling::kTopologySnapshot) {
        const auto snapshot = wire::readTopologySnapshot(message);
        if (!snapshot)
            return false;
        if (m_topology.applySnapshot(snapshot->topologyRevision, snapshot->nodes))
            Q_EMIT topologyChanged(m_topology.revision());
        else
            log(tr("忽略过期的拓扑快照（revision %1）").arg(snapshot->topologyRevision));
        return true;
    }
    if (type == signaling::kNodeJoined) {
        const auto joined = wire::readNodeJoined(message);
        if (!joined)
            return false;
        if (m_topology.applyNodeJoined(joined->topologyRevision, joined->node)) {
            // nodeJoined and nodeLeft are emitted only for applied events, before topologyChanged.
            Q_EMIT nodeJoined(joined->node.nodeId);
            Q_EMIT topologyChanged(m_topology.revision());
        } else {
            log(tr("忽略过期的节点加入事件（revision %1）").arg(joined->topologyRevision));
        }
        return true;
    }
    if (type == signaling::kNodeLeft) {
        const auto left = wire::readNodeLeft(message);
        if (!left)
            return false;
        if (m_topology.applyNodeLeft(left->topologyRevision, left->nodeId)) {
            Q_EMIT nodeLeft(left->nodeId);
            Q_EMIT topologyChanged(m_topology.revision());
        } else {
            log(tr("忽略过期的节点退出事件（revision %1）").arg(left->topologyRevision));
        }
        return true;
    }
    return false;
}

// Both edge events are signalled even when the local model refuses the edge (stale revision,
// unknown node, depth or cycle), so the media side still acts on the server's decision.
bool RoomNodeSession::handleTreeEvent(const QString& type, const QJsonObject& message) {
    if (type == signaling::kParentSelected) {
        const auto edge = wire::readParentSelected(message);
        if (!edge)
            return false;
        if (m_topology.applyParentEdge(edge->topologyRevision, edge->childNodeId, edge->parentNodeId))
            Q_EMIT topologyChanged(m_topology.revision());
        else
            log(tr("父子边未能写入本地拓扑（revision %1）").arg(edge->topologyRevision));
        // A profile without a bitrate carries nothing usable: the room's profile stays.
        if (edge->mediaProfile.videoBitrateKbps > 0) {
            m_mediaProfile = edge->mediaProfile;
            Q_EMIT mediaProfileChanged();
        }
        Q_EMIT parentSelected(edge->parentNodeId, edge->childNodeId, edge->connectionId);
        return true;
    }
    if (type == signaling::kChildSelected) {
        const auto edge = wire::readChildSelected(message);
        if (!edge)
            return false;
        if (m_topology.applyParentEdge(edge->topologyRevision, edge->childNodeId, edge->parentNodeId))
            Q_EMIT topologyChanged(m_topology.revision());
        // A refused child edge is not logged, unlike a refused parent edge.
        Q_EMIT childSelected(edge->parentNodeId, edge->childNodeId, edge->connectionId);
        return true;
    }
    if (type == signaling::kReconnectRequired) {
        const auto reconnect = wire::readReconnectRequired(message);
        if (!reconnect)
            return false;
        log(tr("服务端要求重建链路：%1").arg(reconnect->reason));
        Q_EMIT reconnectRequired(reconnect->reason);
        // A new selection round may come with the request; it is emitted after reconnectRequired.
        if (reconnect->selection)
            handleSelection(*reconnect->selection);
        return true;
    }
    return false;
}

// Ends the session without reconnect. Only the first failure counts, and its text stays in
// lastError(). m_leaving is cleared so the fatal branch of the disconnect handler runs.
void RoomNodeSession::failFatally(const QString& text) {
    if (m_fatal)
        return;
    m_leaving = false;
    m_fatal = true;
    m_lastError = text;
    m_reconnectTimer.stop();
    log(text);
    if (m_socket.state() == QAbstractSocket::UnconnectedState) {
        onDisconnected();
        return;
    }
    m_socket.abort();
    // m_fatal is checked again because a receiver of signals emitted during the abort may have
    // started a new session through open(), which clears it.
    if (m_fatal && m_state != State::Disconnected)
        onDisconnected();
}

void RoomNodeSession::onDisconnected() {
    // Makes the handler run once per disconnect, though it can be reached both directly and from
    // the socket's signal.
    if (m_state == State::Disconnected)
        return;
    // Fatal is checked before leaving, so a failure while leaving is still reported as fatal.
    if (m_fatal) {
        setState(State::Disconnected);
        log(tr("信令会话已进入致命错误状态，停止自动重连"));
        return;
    }
    if (m_leaving) {
        setState(State::Disconnected);
        log(tr("已离开信令房间"));
        return;
    }
    setState(State::Connecting);
    log(tr("连接中断，正在自动重连"));
    // A receiver of the signals above may have left or failed the session meanwhile.
    if (m_leaving || m_fatal || m_state != State::Connecting || m_reconnectTimer.isActive())
        return;
    // The delay is taken before the count grows, so the first retry waits exactly the base delay.
    const std::chrono::milliseconds delay = reconnectDelay(m_reconnectBaseDelay, m_reconnectAttempts);
    ++m_reconnectAttempts;
    log(tr("将在 %1 毫秒后重试连接").arg(delay.count()));
    m_reconnectTimer.start(delay);
}

void RoomNodeSession::onSocketError(QAbstractSocket::SocketError error) {
    // A close by the server is left to the disconnected signal, and lastError() keeps its previous
    // value.
    if (error == QAbstractSocket::RemoteHostClosedError)
        return;
    m_lastError = m_socket.errorString();
    log(tr("信令服务器连接错误：%1").arg(m_lastError));
    // The handler runs directly when the socket is already unconnected; a later disconnected
    // signal then finds Disconnected or Connecting with the timer active and does nothing more.
    if (m_socket.state() == QAbstractSocket::UnconnectedState)
        onDisconnected();
}

void RoomNodeSession::onSslErrors(const QList<QSslError>& errors) {
    // Plain WS has no certificates to check.
    if (!m_useTls)
        return;
    QStringList texts;
    texts.reserve(errors.size());
    for (const QSslError& error : errors)
        texts.append(error.errorString());
    log(tr("TLS 证书验证失败：%1").arg(texts.join(QStringLiteral("; "))));
    // The errors are never ignored; the abort leads to the ordinary disconnect handling, which
    // retries with back-off rather than failing fatally.
    m_socket.abort();
}

void RoomNodeSession::onReconnectTimeout() {
    // failFatally() stops the timer, so only the leaving flag needs a check here.
    if (m_leaving)
        return;
    setState(State::Connecting);
    openSocket();
}

} // namespace quor
