/*
 * Runs the quorvane-media tool's decode command as a child process and checks the JSON summary it
 * prints. The input file joins a 640x360 stream of 6 pictures to a 1280x720 stream of 4, so one
 * decode run must cross a size change. A second run, paced at 60 fps, only requires that pictures,
 * drops and errors add up to the 10 access units. Bad arguments must exit with 2 and an unreadable
 * input with 1.
 */
#include "H264TestStreams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

QString toolPath() {
    // The build directory comes from the environment; without it the path is relative and the
    // process fails to start.
    return qEnvironmentVariable("QUOR_TEST_BINARY_DIR") + QStringLiteral("/tools/media/quorvane-media");
}

QJsonObject runDecode(const QStringList& arguments, int& exitCode) {
    QProcess tool;
    tool.start(toolPath(), QStringList{QStringLiteral("decode")} + arguments);
    // On timeout, exitCode keeps the value the caller had set and the result is an empty object.
    if (!tool.waitForFinished(60000))
        return {};
    exitCode = tool.exitCode();
    const QList<QByteArray> lines = tool.readAllStandardOutput().trimmed().split('\n');
    // Only the last output line is parsed, so any earlier log lines are ignored; a line that is
    // not JSON yields an empty object.
    return QJsonDocument::fromJson(lines.last()).object();
}

} // namespace

class TestMediaDecodeCommand : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void decodesFileWithSizeChange() {
        QString error;
        // Without access unit delimiters between the pictures of the second part, the tool must find
        // the picture boundaries from the slices themselves.
        const QByteArray first = quor::test::encodeTestStream(640, 360, 6, {}, error);
        const QByteArray second = quor::test::encodeTestStream(
            1280, 720, 4, {QStringLiteral("-x264-params"), QStringLiteral("aud=0")}, error);
        // encodeTestStream returns an empty array on failure and fills error.
        QVERIFY2(!first.isEmpty() && !second.isEmpty(), qPrintable(error));
        QTemporaryDir dir;
        QFile file(dir.filePath(QStringLiteral("in.h264")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(first + second);
        file.close();

        int exitCode = -1;
        const QJsonObject result = runDecode({QStringLiteral("--in"), file.fileName()}, exitCode);
        QCOMPARE(exitCode, 0);
        // 6 pictures plus 4 make 10 access units, all of which must decode unpaced.
        QCOMPARE(result.value(QStringLiteral("accessUnits")).toInt(), 10);
        QCOMPARE(result.value(QStringLiteral("pictures")).toInt(), 10);
        QCOMPARE(result.value(QStringLiteral("dropped")).toInt(), 0);
        QCOMPARE(result.value(QStringLiteral("errors")).toArray().size(), 0);
        const QJsonArray sizes = result.value(QStringLiteral("sizes")).toArray();
        QVERIFY(sizes.contains(QStringLiteral("640x360")));
        QVERIFY(sizes.contains(QStringLiteral("1280x720")));
        // A positive 95th percentile shows that decode-and-convert time was actually measured.
        QVERIFY(result.value(QStringLiteral("decodeAndConvertMs"))
                    .toObject()
                    .value(QStringLiteral("p95"))
                    .toDouble() > 0);

        // Paced like a live stream, a busy decoder may drop access units; every one is accounted for.
        const QJsonObject paced = runDecode(
            {QStringLiteral("--in"), file.fileName(), QStringLiteral("--fps"), QStringLiteral("60")},
            exitCode);
        QCOMPARE(exitCode, 0);
        QCOMPARE(paced.value(QStringLiteral("pictures")).toInt() +
                     paced.value(QStringLiteral("dropped")).toInt() +
                     int(paced.value(QStringLiteral("errors")).toArray().size()),
                 10);
    }

    void refusesBadArguments() {
        int exitCode = -1;
        // A frame rate of zero is an argument error, exit code 2.
        runDecode({QStringLiteral("--fps"), QStringLiteral("0"), QStringLiteral("--in"), QStringLiteral("x")},
                  exitCode);
        QCOMPARE(exitCode, 2);
        // A missing input file is a run failure, exit code 1, distinct from bad arguments.
        runDecode({QStringLiteral("--in"), QStringLiteral("/nonexistent/file.h264")}, exitCode);
        QCOMPARE(exitCode, 1);
    }
};

QTEST_GUILESS_MAIN(TestMediaDecodeCommand)
#include "DecodeCommandTest.moc"
