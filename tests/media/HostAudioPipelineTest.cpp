/*
 * Drives HostAudioPipeline with scripted loopback sources in place of a device and checks the Opus
 * frames it emits. Each test installs a SourceFactory that builds a ScriptedLoopbackSource from a
 * copied script, starts the pipeline, and waits with QTRY macros on a Recorder. The Recorder
 * collects the pipeline's queued signals on the main thread. decodeAll turns frames back into
 * interleaved 48 kHz stereo PCM so tone frequency, level and channel mapping can be measured. The
 * error cases check that a failure emits exactly one error, with matching counts of started and
 * stopped signals.
 */
#include "media/HostAudioPipeline.h"

#include "AudioTestSignals.h"
#include "ScriptedLoopbackSource.h"
#include "media/OpusAudioDecoder.h"

#include <QObject>
#include <QtTest>
#include <chrono>
#include <cmath>

namespace quor {
namespace {

// The test brackets start() with this clock and expects the first frame's timestamp to fall in
// between, which holds only if frames are stamped on a steady microsecond clock.
std::int64_t nowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Collects the pipeline's signals on the main thread, where they arrive queued.
struct Recorder : QObject {
    // The vectors fill only while the event loop runs, which the QTRY macros do between their
    // checks.
    explicit Recorder(HostAudioPipeline& pipeline) {
        connect(&pipeline, &HostAudioPipeline::frameEncoded, this,
                [this](const EncodedAudioFrame& frame) { frames.push_back(frame); });
        connect(&pipeline, &HostAudioPipeline::pipelineStarted, this,
                [this](const QString& text) { started << text; });
        connect(&pipeline, &HostAudioPipeline::pipelineError, this,
                [this](const QString& text) { errors << text; });
        connect(&pipeline, &HostAudioPipeline::pipelineStopped, this, [this] { ++stopped; });
    }
    std::vector<EncodedAudioFrame> frames;
    QStringList started;
    QStringList errors;
    int stopped = 0;
};

// The lambda holds its own copy of the script, so the factory stays valid after the caller's
// script is gone, and each source is built from the same script.
HostAudioPipeline::SourceFactory scripted(const test::LoopbackScript& script) {
    return [script] { return std::make_unique<test::ScriptedLoopbackSource>(script); };
}

// Decodes frames in order with one decoder. A frame that fails to decode is skipped, and a decoder
// that cannot be created gives an empty vector, so callers then see too few samples.
std::vector<float> decodeAll(const std::vector<EncodedAudioFrame>& frames) {
    OpusAudioDecoder decoder;
    QString error;
    std::vector<float> all;
    std::vector<float> pcm;
    if (!decoder.create(error)) {
        return all;
    }
    for (const auto& frame : frames) {
        if (decoder.decode(frame.data, pcm, error)) {
            all.insert(all.end(), pcm.begin(), pcm.end());
        }
    }
    return all;
}

} // namespace

class HostAudioPipelineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void framesCountSamplesFromTheLoopStart() {
        // At 48 kHz one input frame is held back for interpolation: 2881 frames give exactly three frames.
        test::LoopbackScript script;
        // 2881 = 3 × 960 + 1 stereo frames of a 1 kHz tone at half amplitude. The split into 2000
        // and 881 frames makes an output frame straddle the packet boundary.
        const auto tone = test::sineWave(1000.0, 0.5, 48000, 2, 2881);
        script.addFloatPacket(std::vector<float>(tone.begin(), tone.begin() + 2000));
        script.addFloatPacket(std::vector<float>(tone.begin() + 2000, tone.end()));
        HostAudioPipeline pipeline;
        pipeline.setSourceFactory(scripted(script));
        Recorder recorder(pipeline);
        const std::int64_t before = nowUs();
        // A positive argument starts the worker; startAndStopLifecycle shows that -1 and 0 return
        // false.
        QVERIFY(pipeline.start(128));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.frames.size(), std::size_t(3), 5000);
        const std::int64_t after = nowUs();
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.stopped, 1, 5000);
        QCOMPARE(recorder.started, QStringList{QStringLiteral("48000 Hz，2 声道 → Opus 48 kHz 立体声")});
        QVERIFY(recorder.errors.isEmpty());
        QCOMPARE(recorder.frames.size(), std::size_t(3));
        const std::int64_t base = recorder.frames[0].timestampUs;
        QVERIFY(base >= before && base <= after);
        for (quint32 i = 0; i < 3; ++i) {
            QCOMPARE(recorder.frames[i].sequence, i);
            // Later timestamps come from the sample count, not from the clock: 960 samples at 48
            // kHz is 20 000 µs per frame.
            QCOMPARE(recorder.frames[i].timestampUs, base + static_cast<std::int64_t>(i) * 20000);
            QCOMPARE(recorder.frames[i].samplesPerChannel, quint16(960));
            QCOMPARE(recorder.frames[i].channels, quint8(2));
        }
    }

    // Integer input at other rates and channel counts must come out as 48 kHz stereo. The
    // 6-channel row checks that channels beyond the second never reach the output.
    void formatsComeOutAs48kStereoTone_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<int>("bits");
        QTest::newRow("44.1 kHz mono int16") << 44100 << 1 << 16;
        QTest::newRow("48 kHz 6 channels int32") << 48000 << 6 << 32;
        QTest::newRow("32 kHz stereo int16") << 32000 << 2 << 16;
    }

    void formatsComeOutAs48kStereoTone() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(int, bits);
        // Left carries the tone; the second channel (when there is one) stays silent; later channels are
        // loud and must not reach the output.
        test::LoopbackScript script;
        script.format = {LoopbackAudioSource::SampleKind::Integer, bits, channels, rate};
        // One second is rate frames, delivered in 10 ms packets, e.g. 441 frames each at 44.1 kHz
        // or 320 at 32 kHz.
        const int frames = rate; // one second
        const auto tone = test::sineWave(1000.0, 0.5, rate, 1, frames);
        const int packetFrames = rate / 100;
        for (int at = 0; at < frames; at += packetFrames) {
            std::vector<std::int16_t> s16;
            std::vector<std::int32_t> s32;
            for (int f = at; f < std::min(frames, at + packetFrames); ++f) {
                for (int c = 0; c < channels; ++c) {
                    // Channel 0 carries the tone, channel 1 silence, and every further channel a
                    // constant 0.9.
                    const double v = c == 0 ? tone[static_cast<std::size_t>(f)] : (c == 1 ? 0.0 : 0.9);
                    // Both integer forms are built for every packet and bits picks the one queued.
                    // Full scale is 32767 at 16 bits and 2147483647 at 32 bits.
                    s16.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0)));
                    s32.push_back(static_cast<std::int32_t>(std::llround(v * 2147483647.0)));
                }
            }
            if (bits == 16) {
                script.addInt16Packet(s16);
            } else {
                script.addInt32Packet(s32);
            }
        }
        HostAudioPipeline pipeline;
        pipeline.setSourceFactory(scripted(script));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(128));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.frames.size(), std::size_t(49), 5000);
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.stopped, 1, 5000);
        // 1 s at the device rate is 48000 frames at 48 kHz less the held-back frame: 49 whole 20 ms frames.
        QCOMPARE(recorder.frames.size(), std::size_t(49));
        QCOMPARE(recorder.started.value(0),
                 QStringLiteral("%1 Hz，%2 声道 → Opus 48 kHz 立体声").arg(rate).arg(channels));
        const auto decoded = decodeAll(recorder.frames);
        const auto left = test::channel(decoded, 2, 0);
        const auto right = test::channel(decoded, 2, 1);
        // Dropping 4800 samples (100 ms at 48 kHz) from each end measures only the steady middle.
        const std::vector<float> steadyLeft(left.begin() + 4800, left.end() - 4800);
        const std::vector<float> steadyRight(right.begin() + 4800, right.end() - 4800);
        QVERIFY(std::fabs(test::estimateFrequency(steadyLeft, 48000) - 1000.0) < 10.0);
        // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, about −9.0 dB, and the decoded
        // left channel must be within 1 dB of that.
        QVERIFY(std::fabs(test::rmsDb(steadyLeft) - 20.0 * std::log10(0.5 / std::sqrt(2.0))) < 1.0);
        if (channels == 1) {
            // Mono input must reach both output channels at the same level.
            QVERIFY(std::fabs(test::rmsDb(steadyRight) - test::rmsDb(steadyLeft)) < 0.5);
        } else {
            QVERIFY2(test::rmsDb(steadyRight) < -30.0, qPrintable(QString::number(test::rmsDb(steadyRight))));
        }
    }

    void silentPacketsBecomeSilentFrames() {
        test::LoopbackScript script;
        // 961 silent frames are one 20 ms frame plus the held-back frame, so exactly one frame is
        // encoded.
        script.addSilentPacket(961);
        HostAudioPipeline pipeline;
        pipeline.setSourceFactory(scripted(script));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(128));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.frames.size(), std::size_t(1), 5000);
        pipeline.stop();
        const auto decoded = decodeAll(recorder.frames);
        // 960 samples per channel × 2 channels = 1920 interleaved floats.
        QCOMPARE(decoded.size(), std::size_t(1920));
        QVERIFY(test::rmsDb(decoded) < -80.0);
    }

    void failuresEndTheWorker_data() {
        QTest::addColumn<int>("kind"); // 0 open, 1 start, 2 format, 3 read, 4 bit depth
        QTest::addColumn<QString>("expected");
        // Open, start and format failures come before pipelineStarted, so neither started nor
        // stopped is emitted. Read and bit-depth failures come after it and are followed by one
        // stopped signal.
        QTest::addColumn<int>("stoppedSignals");
        QTest::newRow("no device") << 0 << QStringLiteral("打开默认系统输出设备 失败（错误码 0x00000006）")
                                   << 0;
        QTest::newRow("stream refused")
            << 1 << QStringLiteral("启动 PulseAudio 监视源 失败（错误码 0x00000005）") << 0;
        QTest::newRow("format") << 2 << QStringLiteral("系统输出音频格式不受支持") << 0;
        QTest::newRow("read fails") << 3
                                    << QStringLiteral("读取 PulseAudio 监视源数据 失败（错误码 0x0000000f）")
                                    << 1;
        QTest::newRow("bit depth") << 4 << QStringLiteral("系统输出位深不受支持：8 bit") << 1;
    }

    void failuresEndTheWorker() {
        QFETCH(int, kind);
        QFETCH(QString, expected);
        QFETCH(int, stoppedSignals);
        test::LoopbackScript script;
        switch (kind) {
        case 0:
            // The script returns this exact text, so the pipeline must report the source's error
            // unchanged.
            script.openError = expected;
            break;
        case 1:
            script.startError = expected;
            break;
        case 2:
            script.format.kind = LoopbackAudioSource::SampleKind::Other;
            break;
        case 3:
            // 961 frames yield one encoded frame before the read error ends the worker.
            script.addFloatPacket(test::sineWave(500.0, 0.3, 48000, 2, 961));
            script.readError = expected;
            break;
        default:
            // The 8-bit format passes start-up but is refused once the first packet arrives, as
            // the expected stop count of 1 shows.
            script.format = {LoopbackAudioSource::SampleKind::Integer, 8, 2, 48000};
            script.packets.push_back({std::vector<std::uint8_t>(20, 0x80), 10, false});
            break;
        }
        HostAudioPipeline pipeline;
        pipeline.setSourceFactory(scripted(script));
        Recorder recorder(pipeline);
        QVERIFY(pipeline.start(128));
        // Exactly one error is required. For start-up failures the stop count stays 0, so the next
        // wait succeeds at once.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.errors, QStringList{expected}, 5000);
        QTRY_COMPARE_WITH_TIMEOUT(recorder.stopped, stoppedSignals, 5000);
        pipeline.stop(); // joins the ended worker
        // Delivers anything still queued, so a late extra started or stopped signal would be
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(recorder.stopped, stoppedSignals);
        QCOMPARE(recorder.started.size(), stoppedSignals);
        // After an error no frame follows: the read failure's frame came before it.
        QCOMPARE(recorder.frames.size(), std::size_t(kind == 3 ? 1 : 0));
    }

    void startAndStopLifecycle() {
        HostAudioPipeline pipeline;
        pipeline.setSourceFactory(scripted({}));
        Recorder recorder(pipeline);
        QVERIFY(!pipeline.start(-1)); // idle: nothing to stop, nothing starts
        pipeline.stop();              // safe when idle
        QVERIFY(pipeline.start(64));
        QTRY_COMPARE_WITH_TIMEOUT(recorder.started.size(), 1, 5000);
        QVERIFY(pipeline.start(128)); // restarts: the old worker stops first
        QTRY_COMPARE_WITH_TIMEOUT(recorder.started.size(), 2, 5000);
        QCOMPARE(recorder.stopped, 1);
        QVERIFY(!pipeline.start(0)); // stops the running worker and starts none
        QTRY_COMPARE_WITH_TIMEOUT(recorder.stopped, 2, 5000);
        // A second stop with nothing running must emit nothing more.
        pipeline.stop();
        // Flushes queued signals so the counts below are final.
        QCoreApplication::processEvents();
        QCOMPARE(recorder.stopped, 2);
        QCOMPARE(recorder.started.size(), 2);
        QVERIFY(recorder.errors.isEmpty());
    }

    // Leaving the scope destroys the pipeline while its worker runs, and the stopped signal must
    // still arrive. The Recorder is heap-allocated so it outlives the pipeline and can be checked
    // afterwards.
    void destructionStopsTheWorker() {
        Recorder* recorder = nullptr;
        {
            HostAudioPipeline pipeline;
            pipeline.setSourceFactory(scripted({}));
            recorder = new Recorder(pipeline);
            QVERIFY(pipeline.start(128));
            QTRY_COMPARE_WITH_TIMEOUT(recorder->started.size(), 1, 5000);
        }
        QTRY_COMPARE_WITH_TIMEOUT(recorder->stopped, 1, 5000);
        delete recorder;
    }
};

} // namespace quor

QTEST_GUILESS_MAIN(quor::HostAudioPipelineTest)
#include "HostAudioPipelineTest.moc"
