#include "AudioTestSignals.h"
#include "PulseTestKit.h"
#include "media/HostAudioPipeline.h"
#include "media/OpusAudioEncoder.h"
#include "media/PulseMonitorSource.h"
#include "media/ViewerAudioPipeline.h"
#include "media/WasapiLoopbackCapture.h"

#include <QAudioDevice>
#include <QElapsedTimer>
#include <QMediaDevices>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <optional>

namespace quor {
namespace {

constexpr int kRate = 48000;
const QString kPlaySink = QStringLiteral("play_sink");

std::vector<float> floatsOf(const QByteArray& bytes) {
    std::vector<float> out(static_cast<std::size_t>(bytes.size()) / sizeof(float));
    std::memcpy(out.data(), bytes.constData(), out.size() * sizeof(float));
    return out;
}

// Reads one monitor source through the program's own capture and notes when each batch of samples arrived,
// so that the moment a given sample was rendered can be compared across two sinks. A null sink renders a
// block at its start, so the error is one 10 ms block at most on either side.
struct MonitorRecorder {
    explicit MonitorRecorder(const QByteArray& source)
        : capture(std::make_unique<PulseMonitorSource>(source)) {}
    bool open() {
        QString error;
        return capture.open(error);
    }
    void poll(double nowMs) {
        QString error;
        if (!capture.readPackets(scratch, error) || scratch.empty()) {
            return;
        }
        const auto channels = static_cast<std::size_t>(capture.channelCount());
        for (std::size_t i = 0; i + channels <= scratch.size(); i += channels) {
            left.push_back(scratch[i]);
        }
        arrivals.push_back({nowMs, left.size()});
    }
    // Arrival time of sample `index`, taking the samples delivered after it in the same batch as rendered
    // later.
    double arrivalMs(std::size_t index) const {
        for (const auto& [ms, total] : arrivals) {
            if (total > index) {
                return ms - static_cast<double>(total - index) * 1000.0 / kRate;
            }
        }
        return -1.0;
    }
    WasapiLoopbackCapture capture;
    std::vector<float> scratch;
    std::vector<float> left;
    std::vector<std::pair<double, std::size_t>> arrivals;
};

} // namespace

// Host pipeline → (lossy, reordering) hand-over → Viewer pipeline, through two real PulseAudio null sinks.
class AudioEndToEndTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() {
        QVERIFY(tempDir_.isValid());
        playModule_ = test::loadNullSink(kPlaySink, kRate, 2);
        QVERIFY(playModule_ >= 0);
    }

    void cleanupTestCase() { test::unloadModule(playModule_); }

    void toneCrossesTheWholePathWithConcealment() {
        // The Host records the default sink, the Viewer plays to the default output: switch the default once
        // the Host's stream is connected.
        HostAudioPipeline host;
        QStringList hostErrors;
        bool hostStarted = false;
        connect(&host, &HostAudioPipeline::pipelineStarted, this, [&hostStarted] { hostStarted = true; });
        connect(&host, &HostAudioPipeline::pipelineError, this,
                [&hostErrors](const QString& t) { hostErrors << t; });
        QVERIFY(host.start(128));
        QTRY_VERIFY_WITH_TIMEOUT(hostStarted || !hostErrors.isEmpty(), 5000);
        QVERIFY2(hostErrors.isEmpty(), qPrintable(hostErrors.join(QLatin1Char('\n'))));
        QVERIFY(test::setDefaultSink(kPlaySink));
        QTRY_COMPARE_WITH_TIMEOUT(QMediaDevices::defaultAudioOutput().id(), kPlaySink.toUtf8(), 5000);

        ViewerAudioPipeline viewer;
        QStringList viewerErrors;
        QStringList viewerStarted;
        connect(&viewer, &ViewerAudioPipeline::pipelineStarted, this,
                [&viewerStarted](const QString& t) { viewerStarted << t; });
        connect(&viewer, &ViewerAudioPipeline::pipelineError, this,
                [&viewerErrors](const QString& t) { viewerErrors << t; });
        // A frame that comes before the start is discarded: a loud 3 kHz frame must never be heard.
        viewer.submitFrame(loudFrame(3000.0));
        QVERIFY(viewer.start());
        QCOMPARE(viewerStarted, QStringList{QStringLiteral("Opus 48 kHz 立体声，约 60 ms 缓冲")});

        // Between the pipelines: drop 5 % of the frames and swap some neighbours.
        int handed = 0;
        int dropped = 0;
        int swapped = 0;
        std::optional<EncodedAudioFrame> held;
        connect(&host, &HostAudioPipeline::frameEncoded, this, [&](const EncodedAudioFrame& frame) {
            const int n = handed++;
            if (n % 20 == 10) {
                ++dropped;
                return;
            }
            if (n % 9 == 4 && !held) {
                held = frame;
                return;
            }
            viewer.submitFrame(frame);
            if (held) {
                viewer.submitFrame(*held);
                held.reset();
                ++swapped;
            }
        });

        QElapsedTimer clock;
        clock.start();
        MonitorRecorder hostSide("test_sink.monitor");
        MonitorRecorder viewerSide(kPlaySink.toUtf8() + ".monitor");
        QVERIFY(hostSide.open());
        QVERIFY(viewerSide.open());
        QTimer poller;
        connect(&poller, &QTimer::timeout, this, [&] {
            const double nowMs = static_cast<double>(clock.nsecsElapsed()) / 1e6;
            hostSide.poll(nowMs);
            viewerSide.poll(nowMs);
        });
        poller.start(2);
        // A null sink finishes the long block it rendered before a low-latency reader came; wait for both to
        // deliver steadily.
        QTRY_VERIFY_WITH_TIMEOUT(hostSide.left.size() > 9600 && viewerSide.left.size() > 9600, 5000);

        QProcess recorder;
        recorder.start(QStringLiteral("parec"),
                       {QStringLiteral("-d"), kPlaySink + QStringLiteral(".monitor"), QStringLiteral("--raw"),
                        QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"),
                        QStringLiteral("--channels=2"), QStringLiteral("--latency-msec=20")});
        QVERIFY(recorder.waitForStarted(5000));
        QByteArray recorded;
        connect(&recorder, &QProcess::readyReadStandardOutput, this,
                [&] { recorded += recorder.readAllStandardOutput(); });
        // Let the recorder settle before the tone begins.
        QTRY_VERIFY_WITH_TIMEOUT(recorded.size() >= 48000 * 8 / 10, 5000);

        const QString file = test::writeRawS16(tempDir_.path(), QStringLiteral("tone.raw"),
                                               test::sineWave(1000.0, 0.5, kRate, 2, 2 * kRate));
        QProcess player;
        test::startPlayback(player, QStringLiteral("test_sink"), file);
        QTRY_COMPARE_WITH_TIMEOUT(player.state(), QProcess::NotRunning, 15000);
        const qsizetype atEnd = recorded.size();
        QTRY_VERIFY_WITH_TIMEOUT(recorded.size() >= atEnd + 48000 * 8 / 2, 5000);

        poller.stop();
        recorder.terminate();
        QVERIFY(recorder.waitForFinished(5000));
        recorded += recorder.readAllStandardOutput();
        viewer.stop();
        host.stop();
        QVERIFY(hostErrors.isEmpty());
        QVERIFY2(viewerErrors.isEmpty(), qPrintable(viewerErrors.join(QLatin1Char('\n'))));
        QVERIFY(dropped >= 5);
        QVERIFY(swapped >= 5);

        // The tone arrives, whole and continuous: concealment leaves no gap longer than one frame.
        const auto left = test::channel(floatsOf(recorded), 2, 0);
        const test::Span span = test::loudSpan(left, kRate, -30.0);
        const double seconds = static_cast<double>(span.last - span.first) / kRate;
        QVERIFY2(std::fabs(seconds - 2.0) < 0.15, qPrintable(QString::number(seconds)));
        const std::vector<float> steady(left.begin() + static_cast<std::ptrdiff_t>(span.first + 2400),
                                        left.begin() + static_cast<std::ptrdiff_t>(span.last - 2400));
        const double frequency = test::estimateFrequency(steady, kRate);
        QVERIFY2(std::fabs(frequency - 1000.0) < 10.0, qPrintable(QString::number(frequency)));
        const std::size_t gap = test::longestQuietRun(left, span.first, span.last, 0.02f);
        QVERIFY2(gap <= 960, qPrintable(QStringLiteral("gap of %1 samples").arg(gap)));

        // Added latency: the tone's onset as the Viewer plays it against its onset in the Host's sink.
        const test::Span hostSpan = test::loudSpan(hostSide.left, kRate, -30.0);
        const test::Span viewerSpan = test::loudSpan(viewerSide.left, kRate, -30.0);
        QVERIFY(hostSpan.last > hostSpan.first && viewerSpan.last > viewerSpan.first);
        const double latencyMs = viewerSide.arrivalMs(viewerSpan.first) - hostSide.arrivalMs(hostSpan.first);
        qInfo("added latency host sink -> viewer sink: %.1f ms (%d of %d frames dropped, %d swapped, longest "
              "quiet run %zu samples)",
              latencyMs, dropped, handed, swapped, gap);
        QVERIFY(latencyMs > 0.0);
    }

private:
    static EncodedAudioFrame loudFrame(double frequency) {
        OpusAudioEncoder encoder;
        QString error;
        EncodedAudioFrame frame;
        const auto pcm = test::sineWave(frequency, 0.9, kRate, 2, 960);
        if (encoder.create(128, error)) {
            encoder.encode(pcm.data(), frame, error);
        }
        return frame;
    }

    QTemporaryDir tempDir_;
    int playModule_ = -1;
};

} // namespace quor

QTEST_GUILESS_MAIN(quor::AudioEndToEndTest)
#include "AudioEndToEndTest.moc"
