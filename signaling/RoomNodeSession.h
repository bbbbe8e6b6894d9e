#pragma once

#include "signaling/MediaProfile.h"
#include "signaling/ParentCandidate.h"
#include "signaling/RoomTopology.h"

#include <QAbstractSocket>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
#include <chrono>
#include <optional>

namespace quor {

struct ParentSelection;
struct RoomReceipt;
namespace wire {
struct Stamp;
}

// The node's end of room signaling protocol 4: one WebSocket to the signaling server over which a Host
// creates (or resumes) a room and a Viewer joins one. It keeps what the server says about the room
// (code, own node id, media profile, resume token, topology), turns every server message into a
// signal, reconnects with back-off after a lost connection, and sends the tree messages and directed
// peer signals for the parent-selection controller and the media coordinator.
//
// Lives on the main thread; driven only by its socket, its reconnect timer and its owner's calls.
// Signals are emitted synchronously, so a directly connected receiver may call back in (leave() from
// a stateChanged receiver, for instance), but must not delete the session from inside a signal.
class RoomNodeSession : public QObject {
    Q_OBJECT
public:
    enum class Role { Host = 0, Viewer = 1 };
    Q_ENUM(Role)
    enum class State { Disconnected = 0, Connecting = 1, Joining = 2, Active = 3 };
    Q_ENUM(State)

    // What a Host page passes when it starts a room. Only quality and bitrate reach the server.
    struct HostSettings {
        QString address = QStringLiteral("0.0.0.0");
        quint16 port = 48500;
        QString quality = QStringLiteral("720p30"); // sent as "requestedQuality" in a fresh create-room
        int bitrateKbps = 4000;                     // sent as "requestedBitrateKbps"
    };

    // First reconnect delay; each further attempt doubles it, four doublings at most.
    static constexpr std::chrono::milliseconds kDefaultReconnectBaseDelay{500};

    explicit RoomNodeSession(QObject* parent = nullptr);
    ~RoomNodeSession() override;

    bool startHost(const QString& serverHost, quint16 serverPort, const HostSettings& settings, bool useTls);
    bool joinRoom(const QString& serverHost, quint16 serverPort, const QString& roomCode, bool useTls,
                  const QString& displayName);
    void leave();

    State state() const { return m_state; }
    Role role() const { return m_role; }
    std::optional<quint64> selfNodeId() const { return m_selfNodeId; }
    QString lastError() const { return m_lastError; }
    MediaProfile mediaProfile() const { return m_mediaProfile; }
    const RoomTopology& topology() const { return m_topology; }

    // Tests shorten the back-off; the sequence keeps its shape (base, 2x, 4x, 8x, 16x, 16x, ...).
    void setReconnectBaseDelay(std::chrono::milliseconds base) { m_reconnectBaseDelay = base; }
    // Delay before reconnect attempt number attempts + 1.
    static std::chrono::milliseconds reconnectDelay(std::chrono::milliseconds base, int attempts);
    // Tests stand in for a runtime without a TLS backend, which this machine cannot produce for real.
    using TlsSupportProbe = bool (*)();
    void setTlsSupportProbe(TlsSupportProbe probe) { m_tlsSupported = probe; }

public Q_SLOTS:
    void sendPeerSignal(qulonglong targetNodeId, QString selectionId, QString connectionId, QString purpose,
                        QJsonObject payload);
    void sendSelectParent(QString selectionId, qulonglong parentNodeId, double measuredRttMs);
    void sendLinkReady(qulonglong parentNodeId, QString connectionId);
    void sendLinkFailed(qulonglong parentNodeId, QString connectionId, QString reason);

Q_SIGNALS:
    void stateChanged(quor::RoomNodeSession::State state);
    void roomReady(QString roomCode, qulonglong selfNodeId);
    void mediaProfileChanged();
    void topologyChanged(qulonglong topologyRevision);
    void nodeJoined(qulonglong nodeId);
    void nodeLeft(qulonglong nodeId);
    void parentSelectionRequested(QString selectionId, QList<quor::ParentCandidate> candidates);
    void parentSelected(qulonglong parentNodeId, qulonglong childNodeId, QString connectionId);
    void childSelected(qulonglong parentNodeId, qulonglong childNodeId, QString connectionId);
    void reconnectRequired(QString reason);
    void peerSignalReceived(qulonglong sourceNodeId, QString selectionId, QString connectionId,
                            QString purpose, QJsonObject payload);
    void signalingError(QString code, QString message);
    void roomClosed();
    void logMessage(QString message);

private:
    bool open(Role role, const QString& serverHost, quint16 serverPort, bool useTls);
    void openSocket();
    void closeSocket();
    void setState(State state);
    void log(const QString& message);
    void send(const QJsonObject& message);
    bool canSendTreeMessage() const { return m_state == State::Active; }
    wire::Stamp stamp() const;

    void onConnected();
    void onTextMessageReceived(const QString& text);
    void onDisconnected();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSslErrors(const QList<QSslError>& errors);
    void onReconnectTimeout();

    void handleServerError(const QJsonObject& message);
    void handleRoomClosed();
    void handleRoomReceipt(const RoomReceipt& receipt);
    void handleSelection(const ParentSelection& selection);
    void handleActiveMessage(const QString& type, const QJsonObject& message);
    bool handleTopologyEvent(const QString& type, const QJsonObject& message);
    bool handleTreeEvent(const QString& type, const QJsonObject& message);
    void failFatally(const QString& text);

    QWebSocket m_socket;
    RoomTopology m_topology;
    HostSettings m_hostSettings;
    MediaProfile m_mediaProfile;
    QUrl m_serverUrl;
    QTimer m_reconnectTimer;
    QString m_roomCode;
    QString m_displayName;
    QString m_resumeToken;
    QString m_lastError;
    std::optional<quint64> m_selfNodeId;
    int m_reconnectAttempts = 0;
    Role m_role = Role::Viewer;
    State m_state = State::Disconnected;
    bool m_useTls = true;
    bool m_leaving = false; // the owner or the server ended the session: no reconnect
    bool m_fatal = false;   // a fatal failure ended the session: no reconnect
    std::chrono::milliseconds m_reconnectBaseDelay = kDefaultReconnectBaseDelay;
    TlsSupportProbe m_tlsSupported;
};

} // namespace quor
