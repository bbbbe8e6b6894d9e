/*
 * Connects to every RoomNodeSession signal and turns each emission into a short text in events,
 * with the arguments joined by colons, so one list keeps the order across all signals. Peer-signal
 * payloads go into peerSignalPayloads, and log lines go into both logs and allLogs. The recorder
 * is created as the session's child, so it never outlives it. The query helpers read only events
 * and logs, which clear() empties, while allLogs keeps every line.
 */
#include "SessionRecorder.h"

#include <QMetaEnum>
#include <QRegularExpression>

namespace quor::test {

SessionRecorder::SessionRecorder(RoomNodeSession& session)
    : QObject(&session) {
    using S = RoomNodeSession;
    connect(&session, &S::stateChanged, this, [this](S::State state) {
        // The enumerator name comes from QMetaEnum, giving "state:Active" rather than a number; a
        // value with no key gives an empty name, as in "state:".
        events.append(QStringLiteral("state:%1")
                          .arg(QString::fromLatin1(QMetaEnum::fromType<S::State>().valueToKey(int(state)))));
    });
    connect(&session, &S::roomReady, this, [this](const QString& code, qulonglong self) {
        events.append(QStringLiteral("roomReady:%1:%2").arg(code).arg(self));
    });
    connect(&session, &S::mediaProfileChanged, this,
            [this] { events.append(QStringLiteral("mediaProfileChanged")); });
    connect(&session, &S::topologyChanged, this, [this](qulonglong revision) {
        events.append(QStringLiteral("topologyChanged:%1").arg(revision));
    });
    connect(&session, &S::nodeJoined, this,
            [this](qulonglong id) { events.append(QStringLiteral("nodeJoined:%1").arg(id)); });
    connect(&session, &S::nodeLeft, this,
            [this](qulonglong id) { events.append(QStringLiteral("nodeLeft:%1").arg(id)); });
    connect(&session, &S::parentSelectionRequested, this,
            [this](const QString& selectionId, const QList<ParentCandidate>& candidates) {
                // Candidate ids are joined with commas: candidates 0 and 5 in round "sel-1" give
                // "parentSelectionRequested:sel-1:0,5", and an empty list leaves the text ending
                // in a colon.
                QStringList ids;
                for (const ParentCandidate& candidate : candidates)
                    ids.append(QString::number(candidate.nodeId));
                events.append(
                    QStringLiteral("parentSelectionRequested:%1:%2").arg(selectionId, ids.join(',')));
            });
    connect(&session, &S::parentSelected, this,
            [this](qulonglong parent, qulonglong child, const QString& id) {
                // Parent comes first, then child and connection id, as in
                // "parentSelected:0:9:up-1".
                events.append(QStringLiteral("parentSelected:%1:%2:%3").arg(parent).arg(child).arg(id));
            });
    connect(&session, &S::childSelected, this,
            [this](qulonglong parent, qulonglong child, const QString& id) {
                events.append(QStringLiteral("childSelected:%1:%2:%3").arg(parent).arg(child).arg(id));
            });
    connect(&session, &S::reconnectRequired, this, [this](const QString& reason) {
        events.append(QStringLiteral("reconnectRequired:%1").arg(reason));
    });
    connect(
        &session, &S::peerSignalReceived, this,
        [this](qulonglong source, const QString& selectionId, const QString& connectionId,
               const QString& purpose, const QJsonObject& payload) {
            // The source fills %1, then the three strings fill %2 to %4 in one call; the payload
            // is stored apart so that it can be compared in full.
            events.append(
                QStringLiteral("peerSignal:%1:%2:%3:%4").arg(source).arg(selectionId, connectionId, purpose));
            // Payloads line up with the peerSignal events only as long as both are cleared
            // together, which clear() does.
            peerSignalPayloads.append(payload);
        });
    connect(&session, &S::signalingError, this, [this](const QString& code, const QString& message) {
        // Both strings are substituted in one arg call, so a "%1"-like sequence inside the code is
        // not replaced again by the message.
        events.append(QStringLiteral("signalingError:%1:%2").arg(code, message));
    });
    connect(&session, &S::roomClosed, this, [this] { events.append(QStringLiteral("roomClosed")); });
    connect(&session, &S::logMessage, this, [this](const QString& line) {
        logs.append(line);
        // allLogs gets the line too, because clear() empties only logs.
        allLogs.append(line);
    });
}

QList<int> SessionRecorder::retryDelays() const {
    // The pattern is anchored and compiled once; a line matches only if it is exactly the retry
    // notice, and the captured digits become the delay.
    static const QRegularExpression pattern(QStringLiteral("^将在 (\\d+) 毫秒后重试连接$"));
    QList<int> delays;
    // Only lines recorded since the last clear() are scanned.
    for (const QString& line : logs) {
        const QRegularExpressionMatch match = pattern.match(line);
        if (match.hasMatch())
            delays.append(match.captured(1).toInt());
    }
    return delays;
}

QStringList SessionRecorder::eventsStartingWith(const QString& prefix) const {
    QStringList out;
    for (const QString& event : events) {
        if (event.startsWith(prefix))
            out.append(event);
    }
    return out;
}

int SessionRecorder::logCount(const QString& text) const {
    // Counts lines equal to the whole text, unlike hasLogContaining, which matches any substring.
    return int(logs.count(text));
}

bool SessionRecorder::hasLogContaining(const QString& text) const {
    for (const QString& line : logs) {
        if (line.contains(text))
            return true;
    }
    return false;
}

void SessionRecorder::clear() {
    events.clear();
    logs.clear();
    // allLogs is deliberately left untouched.
    peerSignalPayloads.clear();
}

} // namespace quor::test
