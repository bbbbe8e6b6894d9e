/*
 * Runs ViewerAudioPipeline on a real PulseAudio output. The first test checks that stop, a
 * repeated start and a repeated stop each succeed, and that each start reports the same started
 * text. The second test feeds six Opus frames of a 1 kHz tone with two of them corrupted. It
 * expects exactly two decode errors, which shows that the remaining frames keep playing.
 */
#include "media/ViewerAudioPipeline.h"

#include "AudioTestSignals.h"
#include "media/OpusAudioEncoder.h"

#include <QObject>
#include <QtTest>

namespace quor {

// The Viewer pipeline on a real PulseAudio output: start and restart, and a packet that does not decode.
class ViewerAudioPipelineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void startStopAndRestart() {
        ViewerAudioPipeline pipeline;
        QStringList started;
        QStringList errors;
        connect(&pipeline, &ViewerAudioPipeline::pipelineStarted, this,
                [&started](const QString& t) { started << t; });
        connect(&pipeline, &ViewerAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        pipeline.stop(); // safe before any start
        QVERIFY2(pipeline.start(), qPrintable(errors.join(QLatin1Char('\n'))));
        // A start while already running must still succeed and emit pipelineStarted again, because
        // the comparison below expects two identical texts.
        QVERIFY(pipeline.start());
        pipeline.stop();
        pipeline.stop();
        QCOMPARE(started, QStringList(2, QStringLiteral("Opus 48 kHz 立体声，约 60 ms 缓冲")));
        QVERIFY(errors.isEmpty());
    }

    void undecodableFrameIsReportedAndPlaybackGoesOn() {
        ViewerAudioPipeline pipeline;
        QStringList errors;
        connect(&pipeline, &ViewerAudioPipeline::pipelineError, this,
                [&errors](const QString& t) { errors << t; });
        QVERIFY(pipeline.start());
        OpusAudioEncoder encoder;
        QString error;
        QVERIFY(encoder.create(128, error));
        // 960 × 6 frames are six 20 ms stereo frames. Frame k is encoded from the 1920 floats
        // starting at k × 1920.
        const auto pcm = test::sineWave(1000.0, 0.5, 48000, 2, 960 * 6);
        for (quint32 sequence = 0; sequence < 6; ++sequence) {
            EncodedAudioFrame frame;
            QVERIFY(encoder.encode(pcm.data() + sequence * 1920, frame, error));
            frame.sequence = sequence;
            if (sequence == 1 || sequence == 4) {
                frame.data = QByteArray("\x03\x00", 2); // announces zero frames
            }
            pipeline.submitFrame(frame);
        }
        // Waits until exactly two errors have arrived, one for each of the frames replaced at
        // sequence 1 and 4.
        QTRY_COMPARE_WITH_TIMEOUT(errors.size(), 2, 5000);
        for (const QString& text : errors) {
            QVERIFY2(text.startsWith(QStringLiteral("Opus 解码失败：")), qPrintable(text));
        }
        pipeline.stop();
    }
};

} // namespace quor

QTEST_GUILESS_MAIN(quor::ViewerAudioPipelineTest)
#include "ViewerAudioPipelineTest.moc"
