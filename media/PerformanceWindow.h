#pragma once

#include "media/TimingStats.h"

#include <QString>

namespace quor {

// Statistics of one report window of the Host video thread.
struct PerformanceWindow {
    qint64 windowStartNs = 0; // steady clock
    quint64 inputFrames = 0;
    quint64 encodedUnits = 0;
    quint64 missedDeadlines = 0;
    quint64 timeouts = 0;
    quint64 encodedBytes = 0;
    quint64 maxUnitBytes = 0;
    TimingStats acquire;
    TimingStats readback;
    TimingStats conversion;
    TimingStats encode;
    TimingStats total;

    // Starts an empty window at `nowNs`.
    void restart(qint64 nowNs);
    // The performance report of the window as it stands at `nowNs`, with `intervalUs` the frame interval.
    QString report(qint64 nowNs, qint64 intervalUs) const;
};

} // namespace quor
