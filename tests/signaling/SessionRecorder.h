#pragma once

#include "signaling/RoomNodeSession.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

namespace quor::test {

// Writes down everything a RoomNodeSession emits, in order, as short texts ("state:Active",
// "roomReady:123456:0", ...), and its log lines apart, so tests compare sequences instead of
// juggling one spy per signal.
class SessionRecorder : public QObject {
    Q_OBJECT
public:
    explicit SessionRecorder(RoomNodeSession& session);

    QStringList events;
    QStringList logs;
    QList<QJsonObject> peerSignalPayloads;
    QStringList allLogs; // every log line since construction; clear() leaves it

    // Delays of every "将在 N 毫秒后重试连接" line, in order.
    QList<int> retryDelays() const;
    QStringList eventsStartingWith(const QString& prefix) const;
    int logCount(const QString& text) const;
    bool hasLogContaining(const QString& text) const;
    void clear();
};

} // namespace quor::test
