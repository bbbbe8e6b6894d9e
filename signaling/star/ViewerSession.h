#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslError>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>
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
class ViewerSession : public QObject {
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
    void setReconnectBaseDelay(std::chrono::milliseconds base) { m_reconnectBaseDelay = base; }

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
    void log(const QString& message);
    void send(const QJsonObject& message);
    void openSocket();

    void onConnected();
    void greet();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSslErrors(const QList<QSslError>& errors);
    void onSocketStateChanged(QAbstractSocket::SocketState socketState);
    void failFatally(const QString& text);
    void onDisconnected();
    void onReconnectTimer();
    void scheduleReconnect();

    void handleTextMessage(const QByteArray& utf8);
    void handleRoomJoined(const QJsonObject& message);
    void handleHostMessage(const QJsonObject& payload);
    void acceptWelcome(const QJsonObject& welcome);

    QWebSocket m_socket;
    State m_state = State::Disconnected;
    QString m_roomCode;
    QString m_displayName;
    QUrl m_url;
    QTimer m_reconnectTimer;
    int m_reconnectAttempts = 0;
    bool m_leaving = false; // leaving on purpose: no reconnection
    bool m_fatal = false;   // a fatal failure ended the session: no reconnection
    bool m_joined = false;  // the join receipt of the present connection was accepted
    bool m_useTls = true;
    std::chrono::milliseconds m_reconnectBaseDelay;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::ViewerSession)
