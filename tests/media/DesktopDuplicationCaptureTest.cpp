#include "media/DesktopDuplicationCapture.h"

#include "XrandrCommand.h"
#include "tools/media/ScreenPainter.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace quor {
namespace {

std::string str(const QString& s) {
    return s.toStdString();
}

// A picture whose every pixel tells where it is: blue = x & 0xff, green = y & 0xff, red = (x >> 8) ^ y.
QByteArray positionPicture(int width, int height) {
    QByteArray picture(qsizetype(width) * height * 4, '\0');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            char* px = picture.data() + (qsizetype(y) * width + x) * 4;
            px[0] = char(x & 0xff);
            px[1] = char(y & 0xff);
            px[2] = char((x >> 8) ^ y);
        }
    }
    return picture;
}

// Compares the colour bytes of `frame` with the root picture at (left, top); the fourth byte is padding.
::testing::AssertionResult showsPicture(const CapturedFrame& frame, const QByteArray& root, int rootWidth,
                                        int left, int top) {
    for (int y = 0; y < frame.height; ++y) {
        for (int x = 0; x < frame.width; ++x) {
            const char* got = frame.bgra.constData() + qsizetype(y) * frame.stride + qsizetype(x) * 4;
            const char* want = root.constData() + (qsizetype(top + y) * rootWidth + left + x) * 4;
            if (got[0] != want[0] || got[1] != want[1] || got[2] != want[2]) {
                return ::testing::AssertionFailure() << "pixel " << x << "," << y << " differs";
            }
        }
    }
    return ::testing::AssertionSuccess();
}

class DesktopDuplicationCaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        ASSERT_TRUE(painter_.connect(error)) << str(error);
        width_ = painter_.rootWidth();
        height_ = painter_.rootHeight();
        picture_ = positionPicture(width_, height_);
        ASSERT_TRUE(painter_.putImage(0, 0, width_, height_, picture_));
    }

    ScreenPainter painter_;
    int width_ = 0;
    int height_ = 0;
    QByteArray picture_;
};

TEST_F(DesktopDuplicationCaptureTest, RefusesToCaptureUntilInitialised) {
    DesktopDuplicationCapture capture;
    CapturedFrame frame;
    QString error;
    EXPECT_EQ(capture.captureCpuFrame(0, frame, error, nullptr), CaptureResult::Error);
    EXPECT_EQ(str(error), "桌面采集尚未初始化");
    EXPECT_EQ(capture.width(), 0);

    ASSERT_TRUE(capture.initialize(error)) << str(error);
    EXPECT_TRUE(error.isEmpty());
    EXPECT_TRUE(capture.availability().startsWith(QStringLiteral("不可用：")));
    EXPECT_EQ(capture.captureGpuFrame(0, frame, error, nullptr), CaptureResult::Error);
    EXPECT_EQ(error, capture.availability());

    capture.reset();
    EXPECT_EQ(capture.width(), 0);
    EXPECT_EQ(capture.captureCpuFrame(0, frame, error, nullptr), CaptureResult::Error);
    EXPECT_EQ(str(error), "桌面采集尚未初始化");
}

// The first capture after initialisation always yields a picture; later ones only when something was
// drawn. A timeout leaves frame and error as they were.
TEST_F(DesktopDuplicationCaptureTest, ReadsPicturesAndTellsUnchangedScreens) {
    DesktopDuplicationCapture capture;
    QString error;
    ASSERT_TRUE(capture.initialize(error)) << str(error);
    ASSERT_EQ(capture.width(), width_);
    ASSERT_EQ(capture.height(), height_);

    CapturedFrame frame;
    CaptureTiming timing;
    ASSERT_EQ(capture.captureCpuFrame(16, frame, error, &timing), CaptureResult::Frame) << str(error);
    EXPECT_TRUE(timing.cpuCopied);
    EXPECT_EQ(frame.width, width_);
    EXPECT_EQ(frame.height, height_);
    EXPECT_EQ(frame.stride, width_ * 4);
    EXPECT_GT(frame.timestampUs, 0);
    EXPECT_TRUE(showsPicture(frame, picture_, width_, 0, 0));

    const QByteArray before = frame.bgra;
    error = QStringLiteral("unchanged");
    for (int timeout : {10, 0, -5}) {
        timing.cpuCopied = true;
        EXPECT_EQ(capture.captureCpuFrame(timeout, frame, error, &timing), CaptureResult::Timeout) << timeout;
        EXPECT_FALSE(timing.cpuCopied);
        EXPECT_EQ(str(error), "unchanged");
        EXPECT_EQ(frame.bgra, before);
    }

    // A square drawn in the middle shows up in the next picture, and only there.
    ASSERT_TRUE(painter_.fill(100, 50, 30, 20, 0x123456));
    ASSERT_EQ(capture.captureCpuFrame(1000, frame, error, &timing), CaptureResult::Frame) << str(error);
    for (int y = 0; y < height_; y += 7) {
        for (int x = 0; x < width_; x += 5) {
            const auto* px = reinterpret_cast<const std::uint8_t*>(frame.bgra.constData()) +
                             qsizetype(y) * frame.stride + qsizetype(x) * 4;
            const bool inSquare = x >= 100 && x < 130 && y >= 50 && y < 70;
            const auto* want =
                reinterpret_cast<const std::uint8_t*>(picture_.constData()) + (qsizetype(y) * width_ + x) * 4;
            const std::uint8_t expected[3] = {inSquare ? std::uint8_t(0x56) : want[0],
                                              inSquare ? std::uint8_t(0x34) : want[1],
                                              inSquare ? std::uint8_t(0x12) : want[2]};
            ASSERT_TRUE(px[0] == expected[0] && px[1] == expected[1] && px[2] == expected[2])
                << x << "," << y;
        }
    }
    EXPECT_EQ(capture.captureCpuFrame(0, frame, error, &timing), CaptureResult::Timeout);

    // Applications draw into windows of their own, not into the root: those count as changes too, and
    // the picture shows them.
    ASSERT_TRUE(painter_.mapWindow(300, 200, 50, 40, 0x00ff00));
    ASSERT_EQ(capture.captureCpuFrame(1000, frame, error, &timing), CaptureResult::Frame) << str(error);
    const auto* inside =
        reinterpret_cast<const std::uint8_t*>(frame.bgra.constData()) + 210 * frame.stride + 310 * 4;
    EXPECT_TRUE(inside[0] == 0 && inside[1] == 0xff && inside[2] == 0);
    // Closing the window repaints what lay below it (the root's background: Xvfb keeps no backing store).
    painter_.destroyWindows();
    ASSERT_EQ(capture.captureCpuFrame(1000, frame, error, &timing), CaptureResult::Frame) << str(error);
    const auto* uncovered =
        reinterpret_cast<const std::uint8_t*>(frame.bgra.constData()) + 210 * frame.stride + 310 * 4;
    EXPECT_FALSE(uncovered[0] == 0 && uncovered[1] == 0xff && uncovered[2] == 0);
}

// A new screen size invalidates the capturer until it is initialised again, then it captures the new
// size.
TEST_F(DesktopDuplicationCaptureTest, ScreenResizeIsAccessLost) {
    DesktopDuplicationCapture capture;
    QString error;
    ASSERT_TRUE(capture.initialize(error)) << str(error);
    CapturedFrame frame;
    ASSERT_EQ(capture.captureCpuFrame(16, frame, error, nullptr), CaptureResult::Frame);

    ASSERT_TRUE(test::setXvfbScreenSize(1280, 720));
    ASSERT_EQ(capture.captureCpuFrame(2000, frame, error, nullptr), CaptureResult::AccessLost);
    EXPECT_EQ(str(error), "X11 桌面采集访问已丢失，需要重新初始化");
    EXPECT_EQ(capture.captureCpuFrame(0, frame, error, nullptr), CaptureResult::AccessLost);

    capture.reset();
    ASSERT_TRUE(capture.initialize(error)) << str(error);
    EXPECT_EQ(capture.width(), 1280);
    EXPECT_EQ(capture.height(), 720);
    ASSERT_EQ(capture.captureCpuFrame(16, frame, error, nullptr), CaptureResult::Frame);
    EXPECT_EQ(frame.width, 1280);
    EXPECT_EQ(frame.bgra.size(), 1280 * 720 * 4);

    ASSERT_TRUE(test::setXvfbScreenSize(width_, height_));
}

// The monitor that contains the desktop origin is captured; without one, the first monitor.
TEST_F(DesktopDuplicationCaptureTest, ChoosesTheMonitorAtTheOrigin) {
    // Switching the output off leaves the screen size but no monitor (xrandr complains about the size).
    test::xrandr({QStringLiteral("--output"), QStringLiteral("screen"), QStringLiteral("--off")});
    DesktopDuplicationCapture capture;
    QString error;
    EXPECT_FALSE(capture.initialize(error));
    EXPECT_EQ(str(error), "未找到已连接到桌面的显示器");

    ASSERT_TRUE(test::xrandr({QStringLiteral("--setmonitor"), QStringLiteral("away"),
                              QStringLiteral("640/100x360/100+1000+100"), QStringLiteral("none")}));
    ASSERT_TRUE(test::xrandr({QStringLiteral("--setmonitor"), QStringLiteral("origin"),
                              QStringLiteral("320/100x240/100+0+0"), QStringLiteral("none")}));
    ASSERT_TRUE(capture.initialize(error)) << str(error);
    EXPECT_EQ(capture.width(), 320);
    EXPECT_EQ(capture.height(), 240);
    CapturedFrame frame;
    ASSERT_EQ(capture.captureCpuFrame(16, frame, error, nullptr), CaptureResult::Frame);
    EXPECT_TRUE(showsPicture(frame, picture_, width_, 0, 0));

    ASSERT_TRUE(test::xrandr({QStringLiteral("--delmonitor"), QStringLiteral("origin")}));
    capture.reset();
    ASSERT_TRUE(capture.initialize(error)) << str(error);
    EXPECT_EQ(capture.width(), 640);
    EXPECT_EQ(capture.height(), 360);
    ASSERT_EQ(capture.captureCpuFrame(16, frame, error, nullptr), CaptureResult::Frame);
    EXPECT_TRUE(showsPicture(frame, picture_, width_, 1000, 100));

    ASSERT_TRUE(test::xrandr({QStringLiteral("--delmonitor"), QStringLiteral("away")}));
    ASSERT_TRUE(test::setXvfbScreenSize(width_, height_));
}

} // namespace
} // namespace quor
