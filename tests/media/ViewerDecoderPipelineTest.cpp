#include "H264TestStreams.h"
#include "media/ViewerDecoderPipeline.h"

#include <QRegularExpression>
#include <QSemaphore>
#include <QTest>

using quor::EncodedVideoFrame;
using quor::ViewerDecoderPipeline;

namespace {

QList<EncodedVideoFrame> frames(int count, quint64 receivedAtUs) {
    QString error;
    const QByteArray bytes = quor::test::encodeTestStream(320, 240, count, {}, error);
    QList<EncodedVideoFrame> result;
    qint64 timestamp = 0;
    for (const QByteArray& unit : quor::test::splitAccessUnits(bytes)) {
        EncodedVideoFrame frame;
        frame.data = unit;
        frame.timestampUs = timestamp += 33333;
        frame.receivedAtUs = receivedAtUs;
        result.append(frame);
    }
    return result;
}

// The numbers of a performance report, in the order they stand in the text.
QList<double> reportNumbers(const QString& report) {
    QList<double> numbers;
    static const QRegularExpression number(QStringLiteral("(\\d+(?:\\.\\d+)?)"));
    for (const auto& match : number.globalMatch(report))
        numbers.append(match.captured(1).toDouble());
    return numbers;
}

// Records the pipeline's signals on the main thread: they are emitted on the decode thread and arrive
// queued, as they do for the Viewer page.
struct Collector : QObject {
    explicit Collector(ViewerDecoderPipeline& pipeline) {
        connect(&pipeline, &ViewerDecoderPipeline::imageReady, this,
                [this](const QImage& i) { images.append(i); });
        connect(&pipeline, &ViewerDecoderPipeline::frameDecoded, this,
                [this](qulonglong receivedAtUs) { decoded.append(receivedAtUs); });
        connect(&pipeline, &ViewerDecoderPipeline::pipelineDiagnostics, this,
                [this](const QString& text) { diagnostics.append(text); });
        connect(&pipeline, &ViewerDecoderPipeline::pipelineError, this,
                [this](const QString& text) { errors.append(text); });
    }
    QList<QImage> images;
    QList<qulonglong> decoded;
    QStringList diagnostics;
    QStringList errors;
};

} // namespace

class TestViewerDecoderPipeline : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusesInvalidSizes() {
        ViewerDecoderPipeline pipeline;
        QVERIFY(!pipeline.start(0, 720, 30));
        QVERIFY(!pipeline.start(1280, 0, 30));
        QVERIFY(!pipeline.start(1280, 720, 0));
        Collector seen(pipeline);
        pipeline.stop();
        QCoreApplication::processEvents();
        QCOMPARE(seen.diagnostics.size(), 0);
    }

    void decodesInOrderAndReportsOnStop() {
        ViewerDecoderPipeline pipeline;
        Collector seen(pipeline);
        QVERIFY(pipeline.start(320, 240, 30));
        const auto input = frames(3, 5);
        for (qsizetype i = 0; i < input.size(); ++i) {
            pipeline.submitFrame(input[i]);
            // One at a time, so that no access unit is dropped.
            QTRY_COMPARE_WITH_TIMEOUT(seen.decoded.size(), i + 1, 10000);
        }
        QCOMPARE(seen.images.size(), 3);
        QCOMPARE(seen.images.first().size(), QSize(320, 240));
        QCOMPARE(seen.decoded.first(), 5ull);
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(seen.diagnostics.size(), 1, 5000);
        const QString report = seen.diagnostics.first();
        QVERIFY2(report.startsWith(QStringLiteral("Viewer 解码性能（")), qPrintable(report));
        const auto n = reportNumbers(report);
        // window, received, decoded, dropped, images, empty, avg KiB, max KiB, peak, bound
        QCOMPARE(n.mid(1, 5), (QList<double>{3, 3, 0, 3, 0}));
        QCOMPARE(n.at(9), 3.0);

        seen.diagnostics.clear();
        QVERIFY(pipeline.start(320, 240, 30));
        pipeline.stop();
        QCoreApplication::processEvents();
        QCOMPARE(seen.diagnostics.size(), 0); // a window without activity says nothing
    }

    // Ten access units arrive while the decoder is busy: the newest three wait, seven are dropped.
    void burstKeepsNewestThree() {
        ViewerDecoderPipeline pipeline;
        QSemaphore entered, release;
        bool first = true;
        connect(
            &pipeline, &ViewerDecoderPipeline::imageReady, this,
            [&](const QImage&) {
                if (std::exchange(first, false)) {
                    entered.release();
                    release.acquire();
                }
            },
            Qt::DirectConnection);
        Collector seen(pipeline);
        const auto input = frames(11, 0);
        QCOMPARE(input.size(), 11);
        QVERIFY(pipeline.start(320, 240, 30));
        pipeline.submitFrame(input[0]);
        QVERIFY(entered.tryAcquire(1, 10000)); // the decode thread is now held inside imageReady
        for (int i = 1; i < 11; ++i)
            pipeline.submitFrame(input[i]);
        release.release();
        QTRY_COMPARE_WITH_TIMEOUT(seen.decoded.size(), 4, 10000);
        pipeline.stop();
        QTRY_COMPARE_WITH_TIMEOUT(seen.diagnostics.size(), 1, 5000);
        const QString report = seen.diagnostics.first();
        const auto n = reportNumbers(report);
        QCOMPARE(n.mid(1, 3), (QList<double>{11, 4, 7}));
        QCOMPARE(n.at(8), 3.0); // queue peak
        // No access unit carried a receipt time, so the latency record stayed empty.
        QVERIFY2(report.endsWith(QStringLiteral("接收→解码完成 未发生")), qPrintable(report));
    }

    void decodeFailureIsReportedAndDecodingGoesOn() {
        ViewerDecoderPipeline pipeline;
        Collector seen(pipeline);
        QVERIFY(pipeline.start(320, 240, 30));
        pipeline.submitFrame(EncodedVideoFrame{});
        QTRY_COMPARE_WITH_TIMEOUT(seen.errors.size(), 1, 10000);
        QCOMPARE(seen.errors.first(), QStringLiteral("H.264 解码器或输入帧无效"));
        pipeline.submitFrame(frames(1, 0).first());
        QTRY_COMPARE_WITH_TIMEOUT(seen.decoded.size(), 1, 10000);
    }
};

QTEST_GUILESS_MAIN(TestViewerDecoderPipeline)
#include "ViewerDecoderPipelineTest.moc"
