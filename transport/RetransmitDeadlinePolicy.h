#pragma once

#include "transport/RetransmitDeadlineInputs.h"

#include <QtGlobal>
#include <vector>

namespace quor {

// Chooses how long a receiver keeps asking for a missing packet. Every candidate deadline is scored on
// two effects that pull in opposite directions: a longer deadline leaves room for more retransmission
// rounds (fewer unrepaired gaps) but adds delay. Pure: no state between calls, safe from any thread.
struct RetransmitDeadlinePolicy {
    double residualScale = 0.04;
    double residualExponent = 2.5;
    double latencyScaleMs = 700.0;
    double latencyExponent = 4.0;
    double residualWeight = 1.0;
    double latencyWeight = 0.7;
    qint64 minDeadlineMs = 30;
    qint64 maxDeadlineMs = 500;
    qint64 stepMs = 20;
    int retransmitRounds = 3;

    static RetransmitDeadlinePolicy video();
    static RetransmitDeadlinePolicy audio();

    // Ascending, distinct; may hold values outside [minDeadlineMs, maxDeadlineMs], which choose() skips.
    std::vector<qint64> candidates(const RetransmitDeadlineInputs& inputs) const;
    // Larger is better.
    double score(const RetransmitDeadlineInputs& inputs, qint64 deadlineMs) const;
    qint64 choose(const RetransmitDeadlineInputs& inputs) const;
};

} // namespace quor
