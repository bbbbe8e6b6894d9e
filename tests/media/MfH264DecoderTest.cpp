/*
 * Checks that MfH264Decoder turns H.264 access units into pictures at the stream's display size,
 * with each picture tied to the unit that produced it. Each test builds a short stream with the
 * shared test encoder, splits it into access units, and creates a decoder before feeding the units
 * to it in order. The tests cover cropped coded heights, a size change partway through a stream,
 * damaged units that the decoder must recover from, and refusal of bad parameters or use before
 * create. Decode errors are collected rather than treated as fatal, so each test decides which
 * failures it can accept.
 */
#include "H264TestStreams.h"
#include "media/MfH264Decoder.h"

#include <QTest>

using quor::DecodedVideoFrame;
using quor::EncodedVideoFrame;
using quor::MfH264Decoder;

namespace {

// Result of one decodeAll pass; sizes only gets an entry when a call returns a picture, so its
// length counts pictures rather than units.
struct DecodeRun {
    QList<QSize> sizes; // one per picture, in order
    QStringList errors;
};

// Feeds each unit in order with its own timestamp, starting at 1000 and stepping by 33333 µs, and
// with receivedAtUs set to timestamp + 7. A picture must carry the stamps of the unit just
// submitted, so a decoder that holds pictures back by one unit fails the stamp check. A failed
// decode only records its error, and the loop carries on.
DecodeRun decodeAll(MfH264Decoder& decoder, const QList<QByteArray>& units) {
    DecodeRun run;
    DecodedVideoFrame result;
    QString error;
    qint64 timestamp = 1000;
    for (const QByteArray& unit : units) {
        EncodedVideoFrame frame;
        frame.data = unit;
        frame.timestampUs = timestamp;
        frame.receivedAtUs = quint64(timestamp) + 7;
        // The same result object is reused across calls; only hasImage says whether this call
        // produced a picture.
        if (!decoder.decode(frame, result, error)) {
            run.errors.append(error);
        } else if (result.hasImage) {
            run.sizes.append(result.image.size());
            if (result.timestampUs != timestamp || result.receivedAtUs != quint64(timestamp) + 7)
                run.errors.append(QStringLiteral("picture stamped with another access unit"));
        }
        // 33333 µs is the spacing for 30 pictures per second, matching the rate passed to create
        // in the tests.
        timestamp += 33333;
    }
    return run;
}

// Encodes a test stream and splits it into access units. If encoding fails, the reason is printed
// and the empty bytes are still split, so the caller's own count checks report the failure.
QList<QByteArray> stream(int width, int height, int frames, const QStringList& args) {
    QString error;
    const QByteArray bytes = quor::test::encodeTestStream(width, height, frames, args, error);
    if (bytes.isEmpty())
        qWarning("%s", qPrintable(error));
    return quor::test::splitAccessUnits(bytes);
}

} // namespace

class TestMfH264Decoder : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodesStreamsAtTheirDisplaySize_data() {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QStringList>("args");
        const QStringList baseline{QStringLiteral("-profile:v"), QStringLiteral("baseline")};
        const QStringList high{QStringLiteral("-profile:v"), QStringLiteral("high")};
        QTest::newRow("720p baseline") << 1280 << 720 << baseline;
        // 1080 is no multiple of 16: the coded picture has 1088 lines and the stream crops 8 of them.
        QTest::newRow("1080p high, coded 1088") << 1920 << 1080 << high;
        QTest::newRow("1440p baseline") << 2560 << 1440 << baseline;
    }

    void decodesStreamsAtTheirDisplaySize() {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QStringList, args);
        // Ten pictures encoded with the row's profile arguments must split into exactly ten access
        // units.
        const auto units = stream(width, height, 10, args);
        QCOMPARE(units.size(), 10);
        MfH264Decoder decoder;
        QString error;
        QVERIFY2(decoder.create(width, height, 30, error), qPrintable(error));
        const DecodeRun run = decodeAll(decoder, units);
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(u'\n')));
        // Every unit must give a picture, so the decoder shows no start-up delay here.
        QCOMPARE(run.sizes.size(), 10);
        for (const QSize& size : run.sizes)
            QCOMPARE(size, QSize(width, height));
        // For the 1080 row the decoder must report the coded size of 1088 lines and crop 8 of
        // them, while the pictures stay at 1080.
        if (height == 1080) {
            QCOMPARE(decoder.geometry().frameHeight, 1088);
            QCOMPARE(decoder.geometry().cropHeight, 1080);
        }
    }

    // The decoder is created for one size; a stream that switches size is shown at its new size.
    void followsMidStreamResolutionChange() {
        const auto first = stream(640, 360, 5, {});
        const auto second = stream(1280, 720, 5, {});
        MfH264Decoder decoder;
        QString error;
        QVERIFY(decoder.create(640, 360, 30, error));
        // The two streams are encoded separately and joined, so the unit after the fifth starts
        // new parameter sets at 1280x720.
        const DecodeRun run = decodeAll(decoder, first + second);
        QVERIFY2(run.errors.isEmpty(), qPrintable(run.errors.join(u'\n')));
        QCOMPARE(run.sizes.size(), 10);
        QCOMPARE(run.sizes.first(), QSize(640, 360));
        QCOMPARE(run.sizes.last(), QSize(1280, 720));
    }

    void damagedAccessUnitsDoNotStopDecoding() {
        // Key frame every 5 pictures: the damage in picture 1 and 2 is healed by the key frame at 5.
        auto units = stream(320, 240, 10, {QStringLiteral("-g"), QStringLiteral("5")});
        QCOMPARE(units.size(), 10);
        // Picture 1 is cut to half its bytes.
        units[1] = units[1].left(units[1].size() / 2);
        // Every seventh byte of picture 2 from offset 8 is flipped by XOR, so the bytes before
        // offset 8 stay as they were.
        for (qsizetype i = 8; i < units[2].size(); i += 7)
            units[2][i] = char(units[2][i] ^ 0x5A);
        MfH264Decoder decoder;
        QString error;
        QVERIFY(decoder.create(320, 240, 30, error));
        const DecodeRun run = decodeAll(decoder, units);
        // Any error must be one of the two texts for a failed submit or a failed output read; any
        // other failure fails the test.
        for (const QString& e : run.errors)
            QVERIFY2(e.startsWith(QStringLiteral("提交 H.264 解码帧 失败")) ||
                         e.startsWith(QStringLiteral("读取 H.264 解码输出 失败")),
                     qPrintable(e));
        // The floor of 6 counts picture 0 and pictures 5 to 9; pictures 1 to 4 may be lost to the
        // damage.
        QVERIFY(run.sizes.size() >= 6); // at least the pictures from the next key frame on
        QCOMPARE(run.sizes.last(), QSize(320, 240));
    }

    void refusesInvalidUse() {
        MfH264Decoder decoder;
        QString error;
        // A zero width and, on the next call, a zero rate must both be refused.
        QVERIFY(!decoder.create(0, 720, 30, error));
        QCOMPARE(error, QStringLiteral("H.264 解码参数无效"));
        QVERIFY(!decoder.create(1280, 720, 0, error));

        DecodedVideoFrame result;
        // hasImage is set first to prove that a refused decode clears it.
        result.hasImage = true;
        QVERIFY(!decoder.decode(EncodedVideoFrame{}, result, error));
        QCOMPARE(error, QStringLiteral("H.264 解码器或输入帧无效"));
        QVERIFY(!result.hasImage);

        // After a successful create, an empty frame is still refused with the same text.
        QVERIFY(decoder.create(1280, 720, 30, error));
        QVERIFY(!decoder.decode(EncodedVideoFrame{}, result, error));
        QCOMPARE(error, QStringLiteral("H.264 解码器或输入帧无效"));
    }
};

QTEST_GUILESS_MAIN(TestMfH264Decoder)
#include "MfH264DecoderTest.moc"
