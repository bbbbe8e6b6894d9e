#pragma once

#include "signaling/star/StarProtocol.h"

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
#include <utility>

namespace quor {

// The WebSocket underneath a protocol 3 session, with what the host and the viewer handle alike:
// the socket's limits and TLS settings, connection and certificate errors, a fatal failure, a
// deliberate leave and the reconnection with back-off. The session keeps its own state and signals;
// the connection reports to it through Owner, synchronously, so the session's signals keep their
// order.
//
// Lives on the thread of its session and is driven only by its socket, its reconnect timer and the
// session's calls.
class StarConnection : public QObject {
    Q_OBJECT
public:
    // What the session behind the connection does at each turn.
    class Owner {
    public:
        // The session waits for a connection (its Connecting state).
        virtual bool isConnecting() const = 0;
        // The session moves to its Connecting state before a new attempt.
        virtual void enterConnecting() = 0;
        // Sends the session's opening message on a fresh connection.
        virtual void greet() = 0;
        // The connection is gone, reported once or more for the same loss.
        virtual void connectionGone() = 0;
        // A well-formed message of this protocol; anything else has already failed the session.
        virtual void messageReceived(const star::ServerEnvelope& envelope) = 0;
        virtual void log(const QString& message) = 0;

    protected:
        ~Owner() = default;
    };

    // Where the host and the viewer part ways.
    struct Behaviour {
        QString lostText;  // logged when the connection drops and a retry follows
        QString retryText; // logged with the delay of the scheduled retry
        QString leaveText; // logged when the session ends on purpose
        // The host is tearing its room down while leaving: late socket complaints are noise then.
        bool quietWhileLeaving = false;
        // The viewer reports a fatal failure, not a leave, even when it fails while leaving.
        bool fatalCancelsLeave = false;
    };

    StarConnection(Owner& owner, Behaviour behaviour);
    ~StarConnection() override;

    // Aims every following attempt at ws(s)://serverHost:serverPort/signaling and forgets the
    // previous session's leave, failure, error and back-off.
    void reset(const QString& serverHost, quint16 serverPort, bool useTls);
    void open();
    // Drops the present connection at once, as a leave, so that a restart begins from nothing.
    void abandon();
    // Closes with a normal close; the session ends through connectionGone(), without reconnection.
    void leave();
    void failFatally(const QString& text);
    void send(const QJsonObject& message);

    // A fresh connection waits the shortest delay again after a loss.
    void resetBackoff() { m_reconnectAttempts = 0; }
    // Logs the lost-connection text and schedules the next attempt, unless the session has been
    // left, failed or restarted by a receiver of the signals emitted on the way.
    void reconnectLater();
    // The text with which a session that has ended reports why.
    QString endText() const;

    bool isLeaving() const { return m_leaving; }
    // The host keeps no leave across its own end of the room, which may restart the session.
    bool takeLeaving() { return std::exchange(m_leaving, false); }
    bool isFatal() const { return m_fatal; }
    QString lastError() const { return m_lastError; }

    void setReconnectBaseDelay(std::chrono::milliseconds base) { m_reconnectBaseDelay = base; }

private:
    void onConnected();
    void onTextMessage(const QString& text);
    void onSocketError(QAbstractSocket::SocketError error);
    void onSslErrors(const QList<QSslError>& errors);
    void onSocketStateChanged(QAbstractSocket::SocketState socketState);
    void onReconnectTimer();

    Owner& m_owner;
    const Behaviour m_behaviour;
    QWebSocket m_socket;
    QUrl m_url;
    QTimer m_reconnectTimer;
    QString m_lastError; // the last connection error, TLS failure or fatal failure
    int m_reconnectAttempts = 0;
    bool m_leaving = false; // the owner is closing the session: no reconnection
    bool m_fatal = false;   // a fatal failure ended the session: no reconnection
    bool m_useTls = true;
    std::chrono::milliseconds m_reconnectBaseDelay;
};

} // namespace quor
