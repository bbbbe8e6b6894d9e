#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <cstdint>

namespace quor {

// Cumulative relay figures of one child viewer, plus its send rate over the last statistics period.
struct RelayChildStats {
    quint64 childNodeId = 0;
    QString connectionId;
    quint64 videoFramesSent = 0;
    quint64 videoBytesSent = 0;
    quint64 audioFramesSent = 0;
    quint64 audioBytesSent = 0;
    quint64 videoFramesDropped = 0;
    quint64 audioFramesDropped = 0;
    double sendRateKbps = 0.0; // video and audio bytes together
    bool waitingForKeyFrame = true;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::RelayChildStats)
