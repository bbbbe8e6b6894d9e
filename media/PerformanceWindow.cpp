/*
 * Keeps and reports one window of Host video pipeline statistics. restart clears every counter and
 * stage timer and stamps the window start. report turns the totals into rates and per-stage
 * average and maximum times, measured from that start.
 */
#include "media/PerformanceWindow.h"

#include <QCoreApplication>

namespace quor {

void PerformanceWindow::restart(qint64 nowNs) {
    *this = PerformanceWindow{};
    windowStartNs = nowNs;
}

QString PerformanceWindow::report(qint64 nowNs, qint64 intervalUs) const {
    // The nanosecond span is cut to whole microseconds by integer division before it becomes
    // seconds; e.g. 5'000'000'999 ns gives 5'000'000 us, so 5.0 s.
    const double seconds = double((nowNs - windowStartNs) / 1000) / 1'000'000.0;
    const double fps = seconds > 0 ? double(encodedUnits) / seconds : 0.0;
    const double averageKiB = encodedUnits > 0 ? double(encodedBytes) / double(encodedUnits) / 1024.0 : 0.0;
    const double maxKiB = double(maxUnitBytes) / 1024.0;
    // 1'250'000 bytes over 5 s is 10'000'000 bits, 2'000'000 bit/s, so 2000 Kbps. A zero-length
    // window reports 0 instead of dividing.
    const double kbps = seconds > 0 ? double(encodedBytes) * 8.0 / seconds / 1000.0 : 0.0;
    const auto fixed = [](double value, int decimals) { return QString::number(value, 'f', decimals); };
    // The arg calls are chained: the first fills %1..%9 and the second fills the remaining
    // %10..%15. %2 appears twice, so missed deadlines read against input frames.
    return QCoreApplication::translate(
               "quor::HostMediaPipeline",
               "画面管线性能（%1 秒）：输入 %2 帧，编码 %3 帧（%4 FPS）；编码访问单元平均/最大 %5/%6 "
               "KiB，输出 "
               "%7 Kbps；耗时平均/最大：X11 等待 %8，X11→CPU 读回 %9，BGRA→NV12 %10，H.264 编码 %11，总处理 "
               "%12；错过 %13 ms 截止 %14/%2 次；X11 Timeout %15 次")
        .arg(fixed(seconds, 1), QString::number(inputFrames), QString::number(encodedUnits), fixed(fps, 1),
             fixed(averageKiB, 1), fixed(maxKiB, 1), fixed(kbps, 0), formatTimingAverageMax(acquire),
             formatTimingAverageMax(readback))
        .arg(formatTimingAverageMax(conversion), formatTimingAverageMax(encode),
             formatTimingAverageMax(total), fixed(double(intervalUs) / 1000.0, 1),
             QString::number(missedDeadlines), QString::number(timeouts));
}

} // namespace quor
