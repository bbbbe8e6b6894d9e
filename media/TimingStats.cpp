/*
 * Accumulates one stage's durations in microseconds and renders them as average and maximum
 * milliseconds with two decimals.
 */
#include "media/TimingStats.h"

#include <QCoreApplication>
#include <algorithm>

namespace quor {

void TimingStats::add(qint64 us) {
    ++count;
    totalUs += us;
    maxUs = std::max(maxUs, us);
}

QString formatTimingAverageMax(const TimingStats& stats) {
    if (stats.count == 0) {
        return QCoreApplication::translate("quor::TimingStats", "未发生");
    }
    // e.g. 3 samples totalling 4500 us with a 2000 us peak read as 1.50/2.00 ms.
    const double averageMs = static_cast<double>(stats.totalUs) / static_cast<double>(stats.count) / 1000.0;
    const double maxMs = static_cast<double>(stats.maxUs) / 1000.0;
    return QStringLiteral("%1/%2 ms").arg(averageMs, 0, 'f', 2).arg(maxMs, 0, 'f', 2);
}

} // namespace quor
