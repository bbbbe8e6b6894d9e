#pragma once

#include "signaling/PathVector.h"

#include <QList>
#include <QString>
#include <optional>

class QTimer;

namespace quor {

// One candidate parent being probed in the current selection round.
struct CandidateProbe {
    quint64 nodeId = 0;
    QString connectionId; // a fresh UUID without braces
    int depth = 0;
    QString displayName;
    QList<double> rttSamplesMs;        // in arrival order
    std::optional<double> medianRttMs; // set once the probe succeeded
    PathVector pathVector;
    bool hasPathVector = false;
    bool finished = false;
    QTimer* timer = nullptr; // owned by the controller; the probe's timeout

    // Finished without a median: its connection was released when it failed.
    bool hasFailed() const { return finished && !medianRttMs; }
};

} // namespace quor
