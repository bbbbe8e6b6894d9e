#pragma once

#include "signaling/PathVector.h"

#include <QString>

namespace quor {

// What a probe round learned about one candidate parent.
struct CandidateMeasurement {
    quint64 nodeId = 0;
    int depth = 0; // as the server offered it
    QString displayName;
    PathVector pathVector; // the latest valid vector the candidate sent during the probe
    bool hasPathVector = false;
    double medianRttMs = -1; // -1 when the probe failed or gave no median
};

} // namespace quor
