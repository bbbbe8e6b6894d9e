#pragma once

#include "signaling/star/StarConnection.h"

#include <QJsonObject>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <chrono>

namespace quor {

// A viewer's end of the star-shaped signaling protocol 3: joins a room by its six-digit code with a
// hello, waits for the server's join receipt and the host's welcome, reports the room's media
// parameters, and carries WebRTC set-up payloads between its WebRTC side and the host. A lost
// connection is retried with back-off and joins again; a closed room, the host's refusal or a host
// that does not match ends the session without reconnection.
//
// Lives on the thread that creates it (the GUI thread); driven only by its socket, its reconnect
// timer and its owner's calls. Signals are emitted synchronously: a directly connected receiver may
// call leave(), but must not delete the session from inside a signal.
class ViewerSession : public QObject, private StarConnection::Owner {
    Q_OBJECT
public:
    enum class State { Disconnected = 0, Connecting = 1, Handshaking = 2, Connected = 3 };
    Q_ENUM(State)

    explicit ViewerSession(QObject* parent = nullptr);
    ~ViewerSession() override;

    // Opens ws(s)://serverHost:serverPort/signaling and joins the room. Anything the session still
    // held is ended first.
    void joinRoom(const QString& serverHost, quint16 serverPort, const QString& roomCode, bool useTls,
                  const QString& displayName);
    // Leaves the room with a normal close: no reconnection follows, and the session ends Disconnected.
    void leave();

    State state() const { return m_state; }
    QString roomCode() const { return m_roomCode; }

    // Tests shorten the back-off; the sequence keeps its shape (base, 2x, 4x, 8x, 16x, 16x, ...).
    void setReconnectBaseDelay(std::chrono::milliseconds base) { m_connection.setReconnectBaseDelay(base); }

    static QJsonObject makeHello(const QString& displayName);
    static QJsonObject makeJoinRoomMessage(const QString& roomCode, const QString& displayName);

public Q_SLOTS:
    void sendWebRtcSignal(QJsonObject message);

Q_SIGNALS:
    void stateChanged(quor::ViewerSession::State state);
    void logMessage(QString message);
    void sessionParametersReceived(QString quality, int bitrateKbps);
    void webRtcSignalReceived(QJsonObject message);

private:
    void setState(State state);
    void log(const QString& message) override { Q_EMIT logMessage(message); }

    bool isConnecting() const override { return m_state == State::Connecting; }
    void enterConnecting() override { setState(State::Connecting); }
    void connectionGone() override;
    void messageReceived(const star::ServerEnvelope& envelope) override;
    void greet() override;

    void handleRoomJoined(const QJsonObject& message);
    void handleHostMessage(const QJsonObject& payload);
    void acceptWelcome(const QJsonObject& welcome);

    State m_state = State::Disconnected;
    QString m_roomCode;
    QString m_displayName;
    bool m_joined = false; // the join receipt of the present connection was accepted
    // Last, so that it is the first member to go: its socket then reaches no half-destroyed member.
    StarConnection m_connection;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::ViewerSession)
