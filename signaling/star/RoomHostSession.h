#pragma once

#include "signaling/RoomNodeSession.h"
#include "signaling/star/StarConnection.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <chrono>

namespace quor {

// The host's end of the star-shaped signaling protocol 3: one WebSocket to the signaling server, over
// which the host creates a room (or takes it back after a lost connection with its resume token),
// greets every viewer that joins with the room's media parameters, refuses viewers that speak
// another protocol, and carries WebRTC set-up payloads between its WebRTC side and each viewer.
// A lost connection is retried with back-off and resumes the same room; a fatal failure or leave()
// ends the room for good.
//
// Lives on the thread that creates it (the GUI thread); driven only by its socket, its reconnect
// timer and its owner's calls. Signals are emitted synchronously: a directly connected receiver may
// call leave(), but must not delete the session from inside a signal.
class RoomHostSession : public QObject, private StarConnection::Owner {
    Q_OBJECT
public:
    enum class State { Disconnected = 0, Connecting = 1, CreatingRoom = 2, Active = 3 };
    Q_ENUM(State)

    explicit RoomHostSession(QObject* parent = nullptr);
    ~RoomHostSession() override;

    // Opens ws(s)://serverHost:serverPort/signaling and asks for a new room with these settings.
    // Anything the session still held (a connection, a room) is ended first.
    void startHost(const QString& serverHost, quint16 serverPort,
                   const RoomNodeSession::HostSettings& settings, bool useTls);
    // Closes the room: no reconnection follows, and the session ends Disconnected.
    void leave();

    State state() const { return m_state; }
    QString roomCode() const { return m_roomCode; }
    int viewerCount() const { return int(m_viewers.size()); }
    QString lastError() const { return m_connection.lastError(); }
    const RoomNodeSession::HostSettings& hostSettings() const { return m_hostSettings; }

    // Tests shorten the back-off; the sequence keeps its shape (base, 2x, 4x, 8x, 16x, 16x, ...).
    void setReconnectBaseDelay(std::chrono::milliseconds base) { m_connection.setReconnectBaseDelay(base); }

    static QJsonObject makeCreateRoomMessage(const QString& quality, const QString& roomCode,
                                             const QString& resumeToken);
    static QJsonObject makeWelcomeMessage(const RoomNodeSession::HostSettings& settings);
    static QJsonObject makeErrorMessage(const QString& message);
    static QJsonObject makeRelayMessage(const QJsonObject& payload);
    static QJsonObject makeViewerRelayMessage(qulonglong viewerId, const QJsonObject& payload);
    static bool parseViewerHello(const QJsonObject& hello);

public Q_SLOTS:
    void sendWebRtcSignal(qulonglong viewerId, QJsonObject message);

Q_SIGNALS:
    void stateChanged(quor::RoomHostSession::State state);
    void runningChanged(bool running);
    void roomCreated(QString roomCode);
    void roomClosed();
    void viewerCountChanged(int count);
    void viewerReady(qulonglong viewerId);
    void viewerReadyWithHello(qulonglong viewerId, QJsonObject hello);
    void viewerDisconnected(qulonglong viewerId);
    void webRtcSignalReceived(qulonglong viewerId, QJsonObject message);
    void signalingError(QString code, QString message);
    void logMessage(QString message);

private:
    bool holdsRoom() const { return !m_roomCode.isEmpty() && !m_resumeToken.isEmpty(); }
    void setState(State state);
    void log(const QString& message) override { Q_EMIT logMessage(message); }

    bool isConnecting() const override { return m_state == State::Connecting; }
    void enterConnecting() override { setState(State::Connecting); }
    void connectionGone() override;
    void messageReceived(const star::ServerEnvelope& envelope) override;
    void greet() override;

    void handleRoomReceipt(const QString& type, const QJsonObject& message);
    void handleViewerJoined(const QJsonObject& message);
    void handleViewerLeft(const QJsonObject& message);
    void handleRelay(const QJsonObject& message);
    void clearViewers();
    void endRoom();

    RoomNodeSession::HostSettings m_hostSettings;
    State m_state = State::Disconnected;
    QSet<quint64> m_viewers; // welcomed viewers of the present connection
    QString m_roomCode;      // set together with m_resumeToken by a valid room receipt
    QString m_resumeToken;
    // Last, so that it is the first member to go: its socket then reaches no half-destroyed member.
    StarConnection m_connection;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::RoomHostSession)
