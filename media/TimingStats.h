#pragma once

#include <QString>
#include <QtGlobal>

namespace quor {

// Running count, sum and maximum of one stage's durations within a report window. Cheap enough to
// update for every frame; the text is only built when a report is due.
struct TimingStats {
    quint64 count = 0;
    qint64 totalUs = 0;
    qint64 maxUs = 0;

    void add(qint64 us);
};

// "average/maximum ms" with two decimals, or "未发生" when the window saw no sample.
QString formatTimingAverageMax(const TimingStats& stats);

} // namespace quor
