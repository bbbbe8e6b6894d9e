/*
 * Drives HostAudioPipeline against a running PulseAudio daemon. Each data row loads a null sink
 * with its own rate, channel count and sample format and makes it the default sink. It then starts
 * the pipeline, plays a one-second 1 kHz tone into the sink with paplay and collects the Opus
 * frames. Next it decodes every frame and checks the sequence numbers, the 20 ms timestamps, the
 * frame size, and the pitch and level of each output channel. The last test ends the daemon with
 * `pactl exit` and expects the capture to stop with exactly one read error, so it has to run after
 * every other test.
 */
#include "AudioTestSignals.h"
#include "PulseTestKit.h"
#include "media/HostAudioPipeline.h"
#include "media/OpusAudioDecoder.h"

#include <QObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>

namespace quor {

// The Host pipeline against a real PulseAudio daemon: a tone played into the default sink comes out as
// 20 ms Opus frames of 48 kHz stereo whatever the sink's rate, channels and sample format.
class PulseCaptureTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(tempDir_.isValid()); }

    void toneBecomesOpusFrames_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<QString>("format");
        QTest::newRow("48 kHz stereo float") << 48000 << 2 << QStringLiteral("float32le");
        QTest::newRow("44.1 kHz stereo float") << 44100 << 2 << QStringLiteral("float32le");
        QTest::newRow("48 kHz mono s16") << 48000 << 1 << QStringLiteral("s16le");
        QTest::newRow("44.1 kHz mono s32") << 44100 << 1 << QStringLiteral("s32le");
        QTest::newRow("48 kHz 5.1 s24 (converted by the server)") << 48000 << 6 << QStringLiteral("s24le");
    }

    void toneBecomesOpusFrames() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(QString, format);
        const QString sink = QStringLiteral("capture_sink");
        const int module = test::loadNullSink(sink, rate, channels, format);
        QVERIFY(module >= 0);
        // The guard runs on every exit path, including a failed QVERIFY. It points the default
        // sink back at test_sink and unloads the null sink, so the next row starts from the same
        // daemon state.
        const auto restore = qScopeGuard([module] {
            test::setDefaultSink(QStringLiteral("test_sink"));
            test::unloadModule(module);
        });
        QVERIFY(test::setDefaultSink(sink));

        HostAudioPipeline pipeline;
        std::vector<EncodedAudioFrame> frames;
        QStringList started;
        QStringList errors;
        int stopped = 0;
        connect(&pipeline, &HostAudioPipeline::frameEncoded, this,
                [&frames](const EncodedAudioFrame& frame) { frames.push_back(frame); });
        connect(&pipeline, &HostAudioPipeline::pipelineStarted, this,
                [&started](const QString& t) { started << t; });
        connect(&pipeline, &HostAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        connect(&pipeline, &HostAudioPipeline::pipelineStopped, this, [&stopped] { ++stopped; });
        QVERIFY(pipeline.start(128));
        // Waiting for either signal means a start failure shows up through its error text on the
        // next line, not as a five-second timeout.
        QTRY_VERIFY_WITH_TIMEOUT(!started.isEmpty() || !errors.isEmpty(), 5000);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
        // The started text carries the sink's own rate and channel count. For example, the 44.1
        // kHz mono row must read 44100 and 1, which shows the pipeline read the sink's format and
        // not the tone's 48 kHz stereo.
        QCOMPARE(started.value(0),
                 QStringLiteral("%1 Hz，%2 声道 → Opus 48 kHz 立体声").arg(rate).arg(channels));

        // The last argument is a frame count, so 48000 frames at 48 kHz make one second of tone
        // with peak amplitude 0.5.
        const QString file = test::writeRawS16(tempDir_.path(), QStringLiteral("tone.raw"),
                                               test::sineWave(1000.0, 0.5, 48000, 2, 48000));
        QProcess player;
        test::startPlayback(player, sink, file);
        QTRY_COMPARE_WITH_TIMEOUT(player.state(), QProcess::NotRunning, 10000);
        QCOMPARE(player.exitCode(), 0);
        // Capture on for a further 300 ms of frames after the player ended so the tone's tail is in.
        const std::size_t atEnd = frames.size();
        QTRY_VERIFY_WITH_TIMEOUT(frames.size() >= atEnd + 15, 5000);
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(stopped, 1, 5000);
        QVERIFY(errors.isEmpty());

        OpusAudioDecoder decoder;
        QString error;
        QVERIFY(decoder.create(error));
        std::vector<float> decoded;
        std::vector<float> pcm;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Sequence numbers start at 0 and step by one, and timestamps step by exactly 20000
            // µs. Together they show that no frame was dropped, repeated or reordered.
            QCOMPARE(frames[i].sequence, static_cast<quint32>(i));
            if (i > 0) {
                QCOMPARE(frames[i].timestampUs - frames[i - 1].timestampUs, qint64(20000));
            }
            QVERIFY(decoder.decode(frames[i].data, pcm, error));
            // 1920 floats are 960 samples per channel × 2 channels, which is 20 ms at 48 kHz
            // stereo, whatever the sink's format was.
            QCOMPARE(pcm.size(), std::size_t(1920));
            decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        }
        // Both output channels are checked, so the mono and 5.1 rows prove that the conversion
        // fills left and right alike.
        for (const int ch : {0, 1}) {
            const auto mono = test::channel(decoded, 2, ch);
            const test::Span span = test::loudSpan(mono, 48000, -30.0);
            // A one-second tone is 48000 samples, so requiring more than 40000 loud samples allows
            // for a little lost onset and tail. It also keeps the 9600-sample trim below inside
            // the span.
            QVERIFY2(span.last - span.first > 40000,
                     qPrintable(QStringLiteral("tone span %1").arg(span.last - span.first)));
            // 4800 samples (100 ms) are cut from each end of the loud span so that the fade-in and
            // fade-out do not skew the frequency and level estimates.
            const std::vector<float> steady(mono.begin() + static_cast<std::ptrdiff_t>(span.first + 4800),
                                            mono.begin() + static_cast<std::ptrdiff_t>(span.last - 4800));
            const double frequency = test::estimateFrequency(steady, 48000);
            const double level = test::rmsDb(steady);
            qInfo("channel %d: %.2f Hz, %.2f dBFS", ch, frequency, level);
            QVERIFY2(std::fabs(frequency - 1000.0) < 10.0, qPrintable(QString::number(frequency)));
            // A sine of peak 0.5 has RMS 0.5/√2 ≈ 0.354, so the expected level is 20·log10(0.354)
            // ≈ −9.03 dBFS, with 1 dB of tolerance.
            QVERIFY2(std::fabs(level - 20.0 * std::log10(0.5 / std::sqrt(2.0))) < 1.0,
                     qPrintable(QString::number(level)));
        }
    }

    // Runs last: it stops the test's private daemon.
    void serverExitEndsTheCaptureWithAnError() {
        HostAudioPipeline pipeline;
        QStringList errors;
        int started = 0;
        int stopped = 0;
        connect(&pipeline, &HostAudioPipeline::pipelineStarted, this, [&started] { ++started; });
        connect(&pipeline, &HostAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        connect(&pipeline, &HostAudioPipeline::pipelineStopped, this, [&stopped] { ++stopped; });
        QVERIFY(pipeline.start(128));
        QTRY_COMPARE_WITH_TIMEOUT(started, 1, 5000);
        bool exited = false;
        // `exited` is true only if pactl itself ran and returned exit code 0.
        test::runPulseTool(QStringLiteral("pactl"), {QStringLiteral("exit")}, &exited);
        QVERIFY(exited);
        QTRY_COMPARE_WITH_TIMEOUT(stopped, 1, 5000);
        // Losing the server must end the capture with one error and one stop signal, not a stream
        // of errors.
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].startsWith(QStringLiteral("读取 PulseAudio 监视源数据 失败（错误码 0x")),
                 qPrintable(errors[0]));
        // The pipeline has already stopped on its own, so this stop must leave it unchanged.
        pipeline.stop();
    }

private:
    // Holds the raw tone file for the test run. The directory and its contents are removed when
    // the test object is destroyed.
    QTemporaryDir tempDir_;
};

} // namespace quor

QTEST_GUILESS_MAIN(quor::PulseCaptureTest)
#include "PulseCaptureTest.moc"
