/*
 * Turns every signal of one host or viewer session into a short text appended to events, in the
 * order the signals arrive. Log lines go to logs, and the raw WebRTC payloads go to
 * signalPayloads. Each constructor wires one kind of session. Each lambda uses the recorder as its
 * context object, so destroying the recorder cuts all of them. Tests read the three lists
 * directly, search the logs with the helpers, and call clear() to begin a fresh window between
 * phases of a test.
 */
#include "StarSessionRecorder.h"

#include <QMetaEnum>
#include <QRegularExpression>

namespace quor::test {

namespace {

// Gives "state:" plus the enumerator name, so State::Active becomes "state:Active". The State type
// must be registered with Qt's meta-object system. A value with no enumerator makes valueToKey
// return null, which leaves just "state:".
template <typename State>
QString stateName(State state) {
    return QStringLiteral("state:") +
           QString::fromLatin1(QMetaEnum::fromType<State>().valueToKey(int(state)));
}

} // namespace

StarSessionRecorder::StarSessionRecorder(RoomHostSession& host) {
    connect(&host, &RoomHostSession::stateChanged, this,
            [this](RoomHostSession::State state) { events.append(stateName(state)); });
    connect(&host, &RoomHostSession::runningChanged, this, [this](bool running) {
        events.append(running ? QStringLiteral("running:true") : QStringLiteral("running:false"));
    });
    connect(&host, &RoomHostSession::roomCreated, this,
            [this](const QString& code) { events.append(QStringLiteral("roomCreated:") + code); });
    connect(&host, &RoomHostSession::roomClosed, this,
            [this] { events.append(QStringLiteral("roomClosed")); });
    connect(&host, &RoomHostSession::viewerCountChanged, this,
            [this](int count) { events.append(QStringLiteral("count:%1").arg(count)); });
    // Only the hello's displayName is kept. A test therefore sees the name the host was given, and
    // a hello without that field records an empty name after the last colon.
    connect(&host, &RoomHostSession::viewerReadyWithHello, this,
            [this](qulonglong id, const QJsonObject& hello) {
                events.append(
                    QStringLiteral("readyHello:%1:%2").arg(id).arg(hello.value("displayName").toString()));
            });
    connect(&host, &RoomHostSession::viewerReady, this,
            [this](qulonglong id) { events.append(QStringLiteral("ready:%1").arg(id)); });
    connect(&host, &RoomHostSession::viewerDisconnected, this,
            [this](qulonglong id) { events.append(QStringLiteral("disconnected:%1").arg(id)); });
    // The event keeps the viewer id and the payload's type, and signalPayloads keeps the whole
    // object. Tests can then check the order of events and the exact content separately.
    connect(&host, &RoomHostSession::webRtcSignalReceived, this,
            [this](qulonglong id, const QJsonObject& message) {
                events.append(QStringLiteral("signal:%1:%2").arg(id).arg(message.value("type").toString()));
                signalPayloads.append(message);
            });
    connect(&host, &RoomHostSession::signalingError, this,
            [this](const QString& code, const QString& message) {
                // The two-argument arg fills %1 and %2 in one pass. A percent sign inside the code
                // therefore cannot be replaced again by the message.
                events.append(QStringLiteral("error:%1:%2").arg(code, message));
            });
    connect(&host, &RoomHostSession::logMessage, this, [this](const QString& line) { logs.append(line); });
}

StarSessionRecorder::StarSessionRecorder(ViewerSession& viewer) {
    connect(&viewer, &ViewerSession::stateChanged, this,
            [this](ViewerSession::State state) { events.append(stateName(state)); });
    connect(&viewer, &ViewerSession::sessionParametersReceived, this,
            [this](const QString& quality, int kbps) {
                events.append(QStringLiteral("params:%1:%2").arg(quality).arg(kbps));
            });
    // A viewer's signal carries no viewer id, so only the payload type follows "signal:".
    connect(&viewer, &ViewerSession::webRtcSignalReceived, this, [this](const QJsonObject& message) {
        events.append(QStringLiteral("signal:") + message.value("type").toString());
        signalPayloads.append(message);
    });
    connect(&viewer, &ViewerSession::logMessage, this, [this](const QString& line) { logs.append(line); });
}

QList<int> StarSessionRecorder::retryDelays() const {
    // The pattern is anchored at the start of the line and captures the number of milliseconds. It
    // is static, so it is compiled once. A line starting "将在 80 毫秒后重试" yields 80. Lines that
    // mention the phrase anywhere else are skipped.
    static const QRegularExpression retry(QStringLiteral("^将在 (\\d+) 毫秒后重试"));
    QList<int> delays;
    for (const QString& line : logs) {
        const QRegularExpressionMatch match = retry.match(line);
        if (match.hasMatch())
            delays.append(match.captured(1).toInt());
    }
    return delays;
}

// This is a plain substring search over every log line. It stops at the first hit and is false
// when logs is empty.
bool StarSessionRecorder::hasLogContaining(const QString& text) const {
    for (const QString& line : logs) {
        if (line.contains(text))
            return true;
    }
    return false;
}

// Empties all three lists but keeps the connections. Anything the session emits afterwards is
// still recorded, starting again from index 0.
void StarSessionRecorder::clear() {
    events.clear();
    logs.clear();
    signalPayloads.clear();
}

} // namespace quor::test
