/*
 * Checks the Chinese user-facing texts of the host video path: platform error codes, timing
 * averages and the periodic performance report, including the cases where nothing was measured.
 */
#include "media/HresultError.h"
#include "media/PerformanceWindow.h"
#include "media/TimingStats.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

TEST(HostVideoTextsTest, PlatformErrorsShowTheCodeAsEightHexDigits) {
    struct Case {
        qint32 code;
        const char* expected;
    };
    // -22 and INT32_MIN print as their 32-bit two's-complement pattern, so a negative code never
    // gets a minus sign or more than eight digits.
    for (const Case c :
         {Case{1, "步骤 失败（错误码 0x00000001）"}, Case{-22, "步骤 失败（错误码 0xffffffea）"},
          Case{INT32_MIN, "步骤 失败（错误码 0x80000000）"},
          Case{0xabcdef, "步骤 失败（错误码 0x00abcdef）"}}) {
        EXPECT_EQ(str(formatHresultError(QStringLiteral("步骤"), c.code)), c.expected);
    }
}

TEST(HostVideoTextsTest, TimingStatsAverageAndMaximum) {
    TimingStats stats;
    // An empty TimingStats prints the same 未发生 text that the report uses for a stage with no
    // samples.
    EXPECT_EQ(str(formatTimingAverageMax(stats)), "未发生");
    stats.add(1000);
    stats.add(2500);
    stats.add(500);
    EXPECT_EQ(stats.count, 3u);
    EXPECT_EQ(stats.maxUs, 2500);
    // Average is 4000 µs / 3 = 1333.3 µs, printed as 1.33 ms with two decimals; the maximum of
    // 2500 µs prints as 2.50 ms.
    EXPECT_EQ(str(formatTimingAverageMax(stats)), "1.33/2.50 ms");
}

TEST(HostVideoTextsTest, PerformanceReport) {
    PerformanceWindow window;
    window.restart(1'000'000'000);
    window.inputFrames = 150;
    window.encodedUnits = 150;
    window.encodedBytes = 150 * 10 * 1024;
    window.maxUnitBytes = 40 * 1024;
    window.missedDeadlines = 3;
    window.timeouts = 7;
    window.acquire.add(2000);
    window.total.add(12'000);
    // report takes an absolute time in nanoseconds, and the window length is its distance from the
    // restart time, here 5.0 s.
    const qint64 fiveSeconds = 1'000'000'000 + 5'000'000'000;
    // 150 frames / 5 s = 30.0 FPS; 1,536,000 bytes × 8 / 5 s = 2,457,600 bit/s, shown as 2458
    // Kbps; a 33,333 µs deadline appears as 33.3 ms.
    EXPECT_EQ(
        str(window.report(fiveSeconds, 33'333)),
        "画面管线性能（5.0 秒）：输入 150 帧，编码 150 帧（30.0 FPS）；编码访问单元平均/最大 10.0/40.0 KiB，"
        "输出 2458 Kbps；耗时平均/最大：X11 等待 2.00/2.00 ms，X11→CPU 读回 未发生，BGRA→NV12 未发生，"
        "H.264 编码 未发生，总处理 12.00/12.00 ms；错过 33.3 ms 截止 3/150 次；X11 Timeout 7 次");

    // A window that only saw timeouts, at 60 fps, reported at once.
    PerformanceWindow idle;
    idle.restart(0);
    idle.timeouts = 4;
    // A zero-length window gives 0.0 FPS and 0 Kbps rather than a division by zero, and 16,666 µs
    // rounds to 16.7 ms.
    EXPECT_EQ(
        str(idle.report(0, 16'666)),
        "画面管线性能（0.0 秒）：输入 0 帧，编码 0 帧（0.0 FPS）；编码访问单元平均/最大 0.0/0.0 KiB，输出 0 "
        "Kbps；耗时平均/最大：X11 等待 未发生，X11→CPU 读回 未发生，BGRA→NV12 未发生，H.264 编码 未发生，"
        "总处理 未发生；错过 16.7 ms 截止 0/0 次；X11 Timeout 4 次");

    // restart sets the new start time and clears the counters and the stage stats.
    window.restart(42);
    EXPECT_EQ(window.windowStartNs, 42);
    EXPECT_EQ(window.inputFrames, 0u);
    EXPECT_EQ(window.total.count, 0u);
}

} // namespace
} // namespace quor
