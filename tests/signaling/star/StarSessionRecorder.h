#pragma once

#include "signaling/star/RoomHostSession.h"
#include "signaling/star/ViewerSession.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QStringList>

namespace quor::test {

// Writes down everything a star session emits, in order, as short texts ("state:Active",
// "ready:7", "signal:7:webrtc-candidate", ...), and its log lines apart, so that tests compare
// sequences instead of juggling one spy per signal.
class StarSessionRecorder : public QObject {
    Q_OBJECT
public:
    explicit StarSessionRecorder(RoomHostSession& host);
    explicit StarSessionRecorder(ViewerSession& viewer);

    QStringList events;
    QStringList logs;
    QList<QJsonObject> signalPayloads;

    // Delays of every retry line ("将在 N 毫秒后重试..."), in order.
    QList<int> retryDelays() const;
    bool hasLogContaining(const QString& text) const;
    QString lastLog() const { return logs.value(logs.size() - 1); }
    void clear();
};

} // namespace quor::test
