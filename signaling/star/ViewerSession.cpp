/*
 * Drives the viewer's side of a room through StarConnection, which calls back into the Owner
 * methods here. greet sends join-room on each fresh connection. messageReceived dispatches the
 * server's messages, and connectionGone chooses between ending the session and retrying. m_state
 * moves from Connecting to Handshaking to Connected, and m_joined allows one join receipt per
 * connection. Host payloads arrive inside relay messages; once the session is Connected, WebRTC
 * signals go straight to the owner.
 */
#include "signaling/star/ViewerSession.h"

#include "signaling/star/RoomHostSession.h"
#include "signaling/star/StarProtocol.h"
#include "transport/WebRtcSignal.h"

namespace quor {

using namespace quor::star;

ViewerSession::ViewerSession(QObject* parent)
    : QObject(parent)
    , m_connection(*this, StarConnection::Behaviour{
                              .lostText = QStringLiteral("连接中断，正在自动重连"),
                              .retryText = QStringLiteral("将在 %1 毫秒后重试连接"),
                              .leaveText = QStringLiteral("已离开信令房间"),
                              .fatalCancelsLeave = true,
                          }) {
    // Registering the enum at run time lets stateChanged carry State over queued connections.
    qRegisterMetaType<ViewerSession::State>();
}

ViewerSession::~ViewerSession() = default;

QJsonObject ViewerSession::makeHello(const QString& displayName) {
    QJsonObject hello{{QLatin1String("type"), kHello},
                      {QLatin1String("protocol"), kProtocolVersion},
                      {QLatin1String("role"), kViewerRole},
                      {QLatin1String("client"), kClientName},
                      {QLatin1String("mediaTransport"), kMediaTransport}};
    // A name that is blank after trimming is left out of the hello, rather than sent as an empty
    // string.
    const QString name = displayName.trimmed();
    if (!name.isEmpty())
        hello.insert(QLatin1String("displayName"), name);
    return hello;
}

QJsonObject ViewerSession::makeJoinRoomMessage(const QString& roomCode, const QString& displayName) {
    return QJsonObject{{QLatin1String("type"), kJoinRoom},
                       {QLatin1String("protocol"), kProtocolVersion},
                       {QLatin1String("role"), kViewerRole},
                       {QLatin1String("roomCode"), roomCode},
                       {QLatin1String("hello"), makeHello(displayName)}};
}

void ViewerSession::joinRoom(const QString& serverHost, quint16 serverPort, const QString& roomCode,
                             bool useTls, const QString& displayName) {
    // The older connection is dropped as a leave first, so its late loss cannot start a reconnect
    // that would run alongside the new join.
    if (m_state != State::Disconnected)
        m_connection.abandon();
    m_roomCode = roomCode.trimmed();
    m_displayName = displayName;
    m_joined = false;
    // reset must come before open(). It aims the attempt at the new address and clears the
    // previous session's failure, leave and back-off.
    m_connection.reset(serverHost, serverPort, useTls);

    // The state becomes Connecting before the socket opens; greet moves it to Handshaking once the
    // connection is made.
    setState(State::Connecting);
    m_connection.open();
}

void ViewerSession::leave() {
    m_connection.leave();
}

void ViewerSession::setState(State state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

// Runs on every fresh connection, reconnects included, so the room is joined again each time with
// the stored code and name.
void ViewerSession::greet() {
    setState(State::Handshaking);
    log(QStringLiteral("已连接信令服务器，正在加入房间 %1").arg(m_roomCode));
    m_connection.send(makeJoinRoomMessage(m_roomCode, m_displayName));
}

// The same loss can be reported more than once. Once a report has ended the session, the
// Disconnected guard turns later reports into no-ops. A loss that is neither fatal nor a leave
// keeps the present state and hands the retry to reconnectLater.
void ViewerSession::connectionGone() {
    if (m_state == State::Disconnected)
        return;
    // A join receipt belongs to one connection, so the next connection must be joined again.
    m_joined = false;
    if (m_connection.isFatal() || m_connection.isLeaving()) {
        setState(State::Disconnected);
        log(m_connection.endText());
        return;
    }
    m_connection.reconnectLater();
}

void ViewerSession::messageReceived(const ServerEnvelope& envelope) {
    const QString& type = envelope.type;
    // A server error, an empty relay payload and any unknown type all fail the session fatally. A
    // closed room instead ends it as a leave, so no reconnection follows.
    if (type == kError) {
        m_connection.failFatally(readServerError(envelope.object).failureText());
    } else if (type == kRoomJoined) {
        handleRoomJoined(envelope.object);
    } else if (type == kRoomClosed) {
        log(QStringLiteral("Host 已关闭房间"));
        leave();
    } else if (type == kRelay) {
        const QJsonObject payload = readObject(envelope.object, QLatin1String("payload"));
        if (payload.isEmpty())
            m_connection.failFatally(QStringLiteral("信令服务器返回空的转发消息"));
        else
            handleHostMessage(payload);
    } else {
        m_connection.failFatally(QStringLiteral("信令服务器返回不支持的消息"));
    }
}

void ViewerSession::handleRoomJoined(const QJsonObject& message) {
    // The receipt is refused in four cases: it comes outside Handshaking, it repeats on this
    // connection, it names another room, or it arrives after the session is Connected. The room
    // code is compared with the trimmed code stored by joinRoom.
    if (m_state != State::Handshaking || m_joined ||
        readText(message, QLatin1String("roomCode")) != m_roomCode) {
        m_connection.failFatally(QStringLiteral("信令服务器返回无效加入房间回执"));
        return;
    }
    m_joined = true;
    log(QStringLiteral("已加入房间，等待 Host 确认"));
}

void ViewerSession::handleHostMessage(const QJsonObject& payload) {
    // A host error payload ends the session as a leave and logs the host's message text, which may
    // be empty.
    if (readText(payload, QLatin1String("type")) == kError) {
        log(QStringLiteral("Host 拒绝连接：%1").arg(readText(payload, QLatin1String("message"))));
        leave();
        return;
    }
    // Before Connected, every payload other than a host error is judged as a welcome. A WebRTC
    // signal arriving during the handshake therefore fails the kind check and ends the session.
    if (m_state == State::Connected && WebRtcSignal::isWebRtcSignal(payload)) {
        Q_EMIT webRtcSignalReceived(payload);
        return;
    }
    // Each case returns, and the three cases cover every WelcomeCheck value.
    switch (checkWelcome(payload)) {
    case WelcomeCheck::KindMismatch:
        log(QStringLiteral("Host 协议不兼容"));
        leave();
        return;
    case WelcomeCheck::MediaMismatch:
        log(QStringLiteral("Host 音频参数不兼容"));
        leave();
        return;
    case WelcomeCheck::Valid:
        acceptWelcome(payload);
        return;
    }
}

void ViewerSession::acceptWelcome(const QJsonObject& welcome) {
    // A missing quality or bitrate does not refuse the welcome; it is reported as empty text and
    // 0.
    const QString quality = readText(welcome, QLatin1String("quality"));
    const int bitrateKbps = readCount(welcome, QLatin1String("videoBitrateKbps"));
    // Reaching the host's welcome resets the back-off, so a later loss retries after the base
    // delay again.
    m_connection.resetBackoff();
    setState(State::Connected);
    Q_EMIT sessionParametersReceived(quality, bitrateKbps);
    log(QStringLiteral("握手成功，媒体参数：%1，%2 Kbps，WebRTC H.264/Opus").arg(quality).arg(bitrateKbps));
}

void ViewerSession::sendWebRtcSignal(QJsonObject message) {
    // A message is dropped silently unless the session is Connected and the message is a WebRTC
    // signal. It goes out wrapped by the host session's relay builder.
    if (m_state != State::Connected || !WebRtcSignal::isWebRtcSignal(message))
        return;
    m_connection.send(RoomHostSession::makeRelayMessage(message));
}

} // namespace quor
