/*
 * Runs HostMediaPipeline against a live X display, where ScreenPainter animates the root window so
 * capture sees change, and records every signal as a text event in arrival order. Tests choose
 * encoders through an H264BackendCatalog: libx264 as the software encoder, optionally with a
 * ScriptedH264Backend hardware candidate that fails on demand. Checks then read the event list for
 * ordering and content. These include diagnostics before the start line, frame numbering and key
 * frames, the rebuild warning after a screen resize, hardware-to-software fallback, and a single
 * error for unrecoverable failures.
 */
#include "media/HostMediaPipeline.h"

#include "ScriptedH264Backend.h"
#include "XrandrCommand.h"
#include "media/LibavH264Backend.h"
#include "tools/media/ScreenPainter.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <mutex>

using quor::test::ScriptedH264Backend;

namespace quor {
namespace {

// A generous limit for each QTRY wait, because real capture and libx264 encoding run in these
// tests.
constexpr int kWaitMs = 20'000;

// A 640×360 preset in which only the frame rate can vary.
QualityPreset smallPreset(int fps = 30) {
    return QualityPreset{"test", "test", 640, 360, fps, 1000};
}

H264BackendFactory x264() {
    return [] { return std::make_unique<LibavH264Backend>(LibavH264Backend::Kind::X264); };
}

// With an empty hardware list the pipeline has no hardware candidate and reports a fallback to
// software.
H264BackendCatalog catalogWith(std::vector<H264BackendFactory> hardware,
                               H264BackendFactory software = x264()) {
    H264BackendCatalog catalog;
    catalog.hardware = std::move(hardware);
    catalog.software = std::move(software);
    return catalog;
}

// Everything the pipeline says, in the order it arrives on the main thread.
class Recorder : public QObject {
public:
    // Each signal becomes one event with a fixed prefix, so tests can search and count by prefix.
    // Frames are also kept whole for field checks.
    explicit Recorder(HostMediaPipeline& pipeline) {
        connect(&pipeline, &HostMediaPipeline::frameEncoded, this, [this](const EncodedVideoFrame& f) {
            frames.append(f);
            events.append(QStringLiteral("frame %1%2")
                              .arg(f.frameId)
                              .arg(f.keyFrame ? QStringLiteral(" key") : QString()));
        });
        connect(&pipeline, &HostMediaPipeline::pipelineStarted, this,
                [this](const QString& s) { events.append(QStringLiteral("started ") + s); });
        connect(&pipeline, &HostMediaPipeline::pipelineDiagnostics, this,
                [this](const QString& s) { events.append(QStringLiteral("diag ") + s); });
        connect(&pipeline, &HostMediaPipeline::pipelineWarning, this,
                [this](const QString& s) { events.append(QStringLiteral("warn ") + s); });
        connect(&pipeline, &HostMediaPipeline::pipelineError, this,
                [this](const QString& s) { events.append(QStringLiteral("error ") + s); });
        connect(&pipeline, &HostMediaPipeline::pipelineStopped, this,
                [this] { events.append(QStringLiteral("stopped")); });
    }

    // Returns -1 when no event matches, which makes checks such as index > 0 fail.
    int indexOf(const QString& prefix, int from = 0) const {
        for (int i = from; i < events.size(); ++i) {
            if (events[i].startsWith(prefix)) {
                return i;
            }
        }
        return -1;
    }
    int count(const QString& prefix) const {
        int n = 0;
        for (const QString& e : events) {
            n += e.startsWith(prefix) ? 1 : 0;
        }
        return n;
    }
    // Counts frame events strictly after index; an index of -1 counts every frame.
    int framesAfter(int index) const {
        int n = 0;
        for (int i = index + 1; i < events.size(); ++i) {
            n += events[i].startsWith(QStringLiteral("frame ")) ? 1 : 0;
        }
        return n;
    }

    QStringList events;
    QList<EncodedVideoFrame> frames;
};

class HostMediaPipelineTest : public QObject {
    Q_OBJECT

private:
    // Connected once in initTestCase. cleanup stops the animation, so a still screen is the
    // default for the next test.
    ScreenPainter painter_;

private Q_SLOTS:
    void initTestCase() {
        QString error;
        QVERIFY2(painter_.connect(error), qPrintable(error));
    }

    void cleanup() { painter_.stopAnimation(); }

    void startRejectsInvalidSettings_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("fps");
        QTest::addColumn<int>("bitrate");
        QTest::newRow("fps 0") << 640 << 360 << 0 << 1000;
        QTest::newRow("width 0") << 0 << 360 << 30 << 1000;
        QTest::newRow("height 0") << 640 << 0 << 30 << 1000;
        QTest::newRow("bitrate 0") << 640 << 360 << 30 << 0;
    }

    void startRejectsInvalidSettings() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(int, fps);
        QFETCH(int, bitrate);
        HostMediaPipeline pipeline;
        Recorder recorder(pipeline);
        // A refused start returns false at once, must not leave the pipeline running, and must
        // emit nothing, even after processEvents delivers anything queued.
        QVERIFY(!pipeline.start(QualityPreset{"bad", "bad", width, height, fps, 1000}, bitrate));
        QVERIFY(!pipeline.isRunning());
        QCoreApplication::processEvents();
        QVERIFY(recorder.events.isEmpty());
    }

    // Frames flow numbered from a key frame; a key-frame request (two in a row count once) makes the very
    // next access unit a key frame; stopping reports the last window and says so.
    void streamsAndHonoursKeyFrameRequests() {
        painter_.startAnimation(30);
        HostMediaPipeline pipeline;
        pipeline.setEncoderBackendCatalog(catalogWith({}));
        Recorder recorder(pipeline);
        std::atomic<int> seen{0};
        // DirectConnection runs this in the thread that emits the frame, so the request is made
        // before the next access unit is encoded. seen is atomic because it may not be the test
        // thread.
        connect(
            &pipeline, &HostMediaPipeline::frameEncoded, &pipeline,
            [&](const EncodedVideoFrame&) {
                // After the sixth frame (id 5) two requests are made, and only the next frame, id
                // 6, may become an extra key frame.
                if (++seen == 6) {
                    pipeline.requestKeyFrame();
                    pipeline.requestKeyFrame();
                }
            },
            Qt::DirectConnection);
        QVERIFY(pipeline.start(smallPreset(), 1000));
        QVERIFY(pipeline.isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(recorder.frames.size() >= 12, kWaitMs);
        pipeline.stop();
        QVERIFY(!pipeline.isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("stopped")), 1, kWaitMs);

        // The encoder's decisions come first, then the start, then the capture path.
        const int started = recorder.indexOf(QStringLiteral("started "));
        // The start line names the captured root size, then the preset's output size and rate.
        QCOMPARE(recorder.events[started], QStringLiteral("started %1×%2 → 640×360 @ 30 FPS")
                                               .arg(painter_.rootWidth())
                                               .arg(painter_.rootHeight()));
        QVERIFY(recorder.indexOf(QStringLiteral("diag 最终视频路径：")) == started - 1);
        QVERIFY(recorder.events[started + 1].startsWith(QStringLiteral("diag 采集 GPU 帧：不可用：")));
        QVERIFY(recorder.events[started + 1].endsWith(
            QStringLiteral("；Hardware 编码器=未启用；GPU 转换=未启用；零拷贝=未启用")));
        QVERIFY(recorder.events.contains(
            QStringLiteral("diag Hardware 编码器回退：未找到 NV12→H.264 硬件编码器")));
        for (int i = 0; i < recorder.frames.size(); ++i) {
            QCOMPARE(recorder.frames[i].frameId, quint32(i));
            // The request at frame 6 restarts the group of pictures, so the next regular key frame
            // follows 60 frames later.
            QCOMPARE(recorder.frames[i].keyFrame,
                     i == 0 || i == 6 || i == 66); // 66: the next group of pictures
            // Timestamps must rise strictly from frame to frame.
            QVERIFY(i == 0 || recorder.frames[i].timestampUs > recorder.frames[i - 1].timestampUs);
        }
        const int report = recorder.indexOf(QStringLiteral("diag 画面管线性能"));
        QVERIFY(report > 0);
        QCOMPARE(recorder.events.last(), QStringLiteral("stopped"));
        // The performance report must be the second-last event, directly before stopped.
        QCOMPARE(report, recorder.events.size() - 2);
        // 33.3 ms is the frame deadline at 30 fps: 1000 / 30.
        QVERIFY(recorder.events[report].contains(QStringLiteral("错过 33.3 ms 截止")));
    }

    void restartStopsTheRunningWorker() {
        painter_.startAnimation(30);
        HostMediaPipeline pipeline;
        pipeline.setEncoderBackendCatalog(catalogWith({}));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(smallPreset(), 1000));
        QTRY_VERIFY_WITH_TIMEOUT(!recorder.frames.isEmpty(), kWaitMs);
        // Starting again while running, now at 60 fps, must stop the first worker before the
        // second one starts.
        QVERIFY(pipeline.start(smallPreset(60), 1000));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("started")), 2, kWaitMs);
        const int first = recorder.indexOf(QStringLiteral("started"));
        const int stopped = recorder.indexOf(QStringLiteral("stopped"));
        QVERIFY(first < stopped);
        QVERIFY(stopped < recorder.indexOf(QStringLiteral("started"), first + 1));
        QVERIFY(recorder.events.contains(QStringLiteral("started %1×%2 → 640×360 @ 60 FPS")
                                             .arg(painter_.rootWidth())
                                             .arg(painter_.rootHeight())));
    }

    // A screen that never changes gives one picture (the first after start-up) and then only timeouts.
    void unchangedScreenOnlyTimesOut() {
        // No animation runs here, so the screen stays still after start-up.
        HostMediaPipeline pipeline;
        pipeline.setEncoderBackendCatalog(catalogWith({}));
        std::atomic<int> timeouts{0};
        pipeline.setFrameTimingSink([&](const HostMediaPipeline::FrameTimings& t) {
            timeouts += t.capture == CaptureResult::Timeout ? 1 : 0;
        });
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(smallPreset(), 1000));
        QTRY_VERIFY_WITH_TIMEOUT(timeouts >= 3, kWaitMs);
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("stopped")), 1, kWaitMs);
        // Only the first picture after start-up is encoded.
        QCOMPARE(recorder.frames.size(), 1);
        const QString report = recorder.events[recorder.indexOf(QStringLiteral("diag 画面管线性能"))];
        const QRegularExpressionMatch match =
            QRegularExpression(QStringLiteral("X11 Timeout (\\d+) 次")).match(report);
        QVERIFY2(match.hasMatch(), qPrintable(report));
        QVERIFY(match.captured(1).toInt() >= 3);
        QVERIFY(report.contains(QStringLiteral("输入 1 帧")));
    }

    // A new screen size is survived: warning, rebuilt capture and encoder, numbering from a key frame.
    void rebuildsAfterScreenResize() {
        painter_.startAnimation(30);
        HostMediaPipeline pipeline;
        pipeline.setEncoderBackendCatalog(catalogWith({}));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(smallPreset(), 1000));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.frames.size() >= 5, kWaitMs);
        const int width = painter_.rootWidth();
        const int height = painter_.rootHeight();
        // Resizing the virtual screen invalidates capture, which the pipeline must rebuild rather
        // than fail.
        QVERIFY(test::setXvfbScreenSize(1280, 720));
        const QString warning = QStringLiteral("warn X11 访问丢失后已重建采集设备、颜色转换器和编码器");
        QTRY_VERIFY_WITH_TIMEOUT(recorder.indexOf(warning) > 0, kWaitMs);
        const int rebuilt = recorder.indexOf(warning);
        QTRY_VERIFY_WITH_TIMEOUT(recorder.framesAfter(rebuilt) >= 5, kWaitMs);
        // Restores the original size, so later tests see the root size they expect.
        QVERIFY(test::setXvfbScreenSize(width, height));
        pipeline.stop();
        // The first frame after the warning restarts the numbering at 0 and is a key frame.
        QCOMPARE(recorder.events[recorder.indexOf(QStringLiteral("frame "), rebuilt)],
                 QStringLiteral("frame 0 key"));
        // The rebuilt encoder's decisions are reported again, ahead of the warning.
        QVERIFY(recorder.indexOf(QStringLiteral("diag 最终视频路径："),
                                 recorder.indexOf(QStringLiteral("frame "))) < rebuilt);
        QCOMPARE(recorder.count(QStringLiteral("error")), 0);
    }

    void hardwareFailures_data() {
        QTest::addColumn<bool>("failAtOpen");
        QTest::newRow("fails to open") << true;
        QTest::newRow("fails mid-stream") << false;
    }

    // A hardware encoder that cannot open is skipped; one that fails while streaming is replaced by libx264,
    // whose stream starts again from a key frame.
    void hardwareFailures() {
        QFETCH(bool, failAtOpen);
        painter_.startAnimation(30);
        ScriptedH264Backend::Script script;
        script.info = {QStringLiteral("Injected GPU encoder"), QStringLiteral("h264_injected"),
                       QStringLiteral("Test GPU"), true};
        if (failAtOpen) {
            script.openError = QStringLiteral("注入：打开失败");
        } else {
            // The encode at index 8 fails, after units 0–7 have been delivered.
            script.failEncodeAt = 8;
        }
        HostMediaPipeline pipeline;
        pipeline.setEncoderBackendCatalog(catalogWith({ScriptedH264Backend::factory(script)}));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(smallPreset(), 1000));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.frames.size() >= 14, kWaitMs);
        pipeline.stop();
        QCOMPARE(recorder.count(QStringLiteral("error")), 0);
        if (failAtOpen) {
            // A candidate that fails to open is only reported as skipped, with no warning.
            QVERIFY(recorder.events.contains(QStringLiteral("diag 跳过硬件编码候选 #1：注入：打开失败")));
            QCOMPARE(recorder.count(QStringLiteral("warn")), 0);
            QVERIFY(recorder.events.contains(
                QStringLiteral("diag Hardware 编码器回退：所有硬件编码候选均不可用")));
            return;
        }
        const QString warning = QStringLiteral(
            "warn GPU/Hardware 编码路径运行失败：注入的编码失败；自动回退到 CPU BGRA + libx264 软件编码器");
        const int fallback = recorder.indexOf(warning);
        QVERIFY2(fallback > 0, qPrintable(recorder.events.join(QLatin1Char('\n'))));
        // At least one frame must follow the warning; indexOf's -1 would make the difference
        // negative.
        QCOMPARE(recorder.indexOf(QStringLiteral("frame "), fallback) - fallback > 0, true);
        // Eight units from the hardware encoder, then the software encoder's own stream from a key frame.
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(recorder.frames[i].frameId, quint32(i));
        }
        // Unit 8 comes from libx264, restarting at id 0 with a key frame.
        QCOMPARE(recorder.frames[8].frameId, 0u);
        QVERIFY(recorder.frames[8].keyFrame);
        // The first diagnostic after the fallback must report that the caller disabled GPU colour
        // conversion.
        QCOMPARE(recorder.events[recorder.indexOf(QStringLiteral("diag "), fallback)],
                 QStringLiteral("diag GPU 颜色转换：未启用；原因=调用方已禁用 GPU 转换"));
        QVERIFY(recorder.indexOf(QStringLiteral("diag Hardware 编码器回退：测试/运行时策略强制软件编码"),
                                 fallback) > 0);
        const int path = recorder.indexOf(QStringLiteral("diag 最终视频路径："), fallback);
        QVERIFY(path > fallback);
        // The final path must name libx264 as the encoder and CPU NV12 as its input.
        QVERIFY(recorder.events[path].contains(QStringLiteral("编码器=libx264")));
        QVERIFY(recorder.events[path].contains(QStringLiteral("输入=CPU NV12")));
    }

    // Failures the thread cannot recover from end it with one error; the worker stays joinable until
    // stopped. A failed start-up says neither started nor stopped.
    void unrecoverableFailures() {
        {
            painter_.startAnimation(30);
            ScriptedH264Backend::Script script;
            script.info = {QStringLiteral("libx264"), QStringLiteral("libx264"), QString(), false};
            // The scripted backend here is the software encoder itself, so a failure at encode 3
            // leaves no fallback.
            script.failEncodeAt = 3;
            HostMediaPipeline pipeline;
            pipeline.setEncoderBackendCatalog(catalogWith({}, ScriptedH264Backend::factory(script)));
            Recorder recorder(pipeline);
            QVERIFY(pipeline.start(smallPreset(), 1000));
            // After three frames the worker emits the error and one stopped signal.
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("stopped")), 1, kWaitMs);
            QVERIFY(recorder.events.contains(QStringLiteral("error 注入的编码失败")));
            QCOMPARE(recorder.frames.size(), 3);
            // isRunning stays true until stop(), even though the worker has already ended.
            QVERIFY(pipeline.isRunning());
            pipeline.stop();
            QVERIFY(!pipeline.isRunning());
        }
        {
            const QByteArray display = qgetenv("DISPLAY");
            // With DISPLAY set to :4095, the X11 connection fails inside the worker while start()
            // still returns true.
            qputenv("DISPLAY", ":4095");
            HostMediaPipeline pipeline;
            Recorder recorder(pipeline);
            QVERIFY(pipeline.start(smallPreset(), 1000));
            QTRY_COMPARE_WITH_TIMEOUT(recorder.count(QStringLiteral("error")), 1, kWaitMs);
            // Restores DISPLAY for the later tests and the painter.
            qputenv("DISPLAY", display);
            QVERIFY(recorder.events.first().startsWith(
                QStringLiteral("error 连接 X11 显示服务器 失败（错误码 0x")));
            QVERIFY(pipeline.isRunning());
            pipeline.stop();
            QCoreApplication::processEvents();
            // The error must be the only event, with no started and no stopped.
            QCOMPARE(recorder.events.size(), 1);
        }
    }
};

} // namespace
} // namespace quor

// Runs the slots under a QCoreApplication with no GUI. The moc include supplies the Q_OBJECT code
// for this .cpp's class.
QTEST_GUILESS_MAIN(quor::HostMediaPipelineTest)
#include "HostMediaPipelineTest.moc"
