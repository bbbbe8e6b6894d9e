#pragma once

#include <QtGlobal>

namespace quor {

// The measured situation of one incoming stream from which a retransmission deadline is chosen.
struct RetransmitDeadlineInputs {
    qint64 halfRttMs = 0;
    qint64 rttMs = 0;
    double gapsPerSecond = 0.0; // sequence gaps resolved per second, by recovery or by giving up
    double impactMs = 0.0;      // how long one unrecovered loss hurts (video: the average freeze; audio: 20)
    double lossRatio = 0.0001;  // 0.0001 to 0.9
};

} // namespace quor
