/*
 * Runs the media tool as a child process and checks its command-line contract from the outside.
 * rejectsBadArguments takes each malformed argument list from its data table and expects exit code
 * 2, a usage message on standard error, and no output file in a fresh working directory.
 * encodesTheDisplay runs a real two-second 720p30 encode and parses the single JSON line on
 * standard output for frame counts and per-stage timings. It then has ffprobe decode the written
 * file, so the stream's profile, size and frame count can be matched against the tool's own
 * report.
 */
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace quor {
namespace {

// Builds the path from QUOR_TEST_BINARY_DIR. If the variable is unset, the path is rooted at
// /tools/media, the start fails, and so does every wait below.
QString toolPath() {
    return qEnvironmentVariable("QUOR_TEST_BINARY_DIR") + QStringLiteral("/tools/media/quorvane-media");
}

class EncodeCommandTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every row must be refused before any encoding starts. The rows that pass --out all name
    // x.h264, which rejectsBadArguments later checks was never written.
    void rejectsBadArguments_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("no command") << QStringList{};
        QTest::newRow("unknown command") << QStringList{QStringLiteral("transcode")};
        QTest::newRow("unknown preset")
            << QStringList{QStringLiteral("encode"),     QStringLiteral("--preset"), QStringLiteral("4k30"),
                           QStringLiteral("--duration"), QStringLiteral("1"),        QStringLiteral("--out"),
                           QStringLiteral("x.h264")};
        QTest::newRow("missing out") << QStringList{QStringLiteral("encode"), QStringLiteral("--preset"),
                                                    QStringLiteral("720p30"), QStringLiteral("--duration"),
                                                    QStringLiteral("1")};
        QTest::newRow("negative bitrate") << QStringList{
            QStringLiteral("encode"),    QStringLiteral("--preset"), QStringLiteral("720p30"),
            QStringLiteral("--bitrate"), QStringLiteral("-5"),       QStringLiteral("--duration"),
            QStringLiteral("1"),         QStringLiteral("--out"),    QStringLiteral("x.h264")};
        QTest::newRow("option without value")
            << QStringList{QStringLiteral("encode"), QStringLiteral("--preset")};
    }

    // Each row runs in its own temporary working directory, so a relative x.h264 written despite a
    // bad argument would land there and be caught by the last check.
    void rejectsBadArguments() {
        QFETCH(QStringList, arguments);
        QTemporaryDir dir;
        QProcess tool;
        tool.setWorkingDirectory(dir.path());
        tool.start(toolPath(), arguments);
        // waitForFinished is false on timeout and also when the process never started, so a
        // missing binary fails here rather than at the exit code.
        QVERIFY(tool.waitForFinished(30'000));
        // Requires exactly 2, not just non-zero, so a crash or a failed encode with another code
        // is not mistaken for a rejected argument.
        QCOMPARE(tool.exitCode(), 2);
        // Only standard error is searched for the usage text, as raw bytes.
        QVERIFY(tool.readAllStandardError().contains("usage: quorvane-media"));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("x.h264"))));
    }

    // The whole Host pipeline on the private display: an Annex-B file that ffprobe reads as Constrained
    // Baseline at the preset's size, and one JSON line of figures.
    void encodesTheDisplay() {
        QTemporaryDir dir;
        const QString out = dir.filePath(QStringLiteral("screen.h264"));
        QProcess tool;
        tool.start(toolPath(), {QStringLiteral("encode"), QStringLiteral("--preset"),
                                QStringLiteral("720p30"), QStringLiteral("--bitrate"), QStringLiteral("2000"),
                                QStringLiteral("--duration"), QStringLiteral("2"), QStringLiteral("--out"),
                                out, QStringLiteral("--animate"), QStringLiteral("30")});
        // Allows 60 s, twice the argument tests' limit, because this run captures and encodes for
        // real.
        QVERIFY(tool.waitForFinished(60'000));
        QCOMPARE(tool.exitCode(), 0);
        // Standard output must be one JSON object. Trimming drops the trailing newline, and
        // unparsable output gives an empty object whose fields read as 0 or empty, which fails the
        // checks below.
        const QJsonObject figures = QJsonDocument::fromJson(tool.readAllStandardOutput().trimmed()).object();
        QCOMPARE(figures[QStringLiteral("preset")].toString(), QStringLiteral("720p30"));
        QCOMPARE(figures[QStringLiteral("bitrateKbps")].toInt(), 2000);
        const int frames = figures[QStringLiteral("frames")].toInt();
        // Two seconds at 30 fps is nominally 60 frames. The bound of more than 10 only asks that
        // the pipeline kept producing pictures.
        QVERIFY(frames > 10);
        QVERIFY(figures[QStringLiteral("keyFrames")].toInt() >= 1);
        // Each stage must report a positive median with median ≤ p95 ≤ max. A missing stage reads
        // as all zeros and fails the median check, which names the stage.
        for (const char* stage : {"captureMs", "conversionMs", "encodeMs"}) {
            const QJsonObject timing = figures[QLatin1String(stage)].toObject();
            QVERIFY2(timing[QStringLiteral("median")].toDouble() > 0, stage);
            QVERIFY(timing[QStringLiteral("p95")].toDouble() >= timing[QStringLiteral("median")].toDouble());
            QVERIFY(timing[QStringLiteral("max")].toDouble() >= timing[QStringLiteral("p95")].toDouble());
        }
        QVERIFY(figures[QStringLiteral("cpuSeconds")].toDouble() > 0);
        QVERIFY(figures[QStringLiteral("videoPath")].toString().contains(
            QStringLiteral("目标=1280×720@30，2000 Kbps")));

        QProcess ffprobe;
        // -count_frames makes ffprobe decode the whole file, so nb_read_frames is a real count
        // rather than a header figure.
        ffprobe.start(QStringLiteral("ffprobe"),
                      {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-count_frames"),
                       QStringLiteral("-show_entries"),
                       QStringLiteral("stream=profile,width,height,has_b_frames,nb_read_frames"),
                       QStringLiteral("-of"), QStringLiteral("json"), out});
        // ffprobe's exit code is not checked, so a failed probe shows up as missing fields in the
        // comparisons below.
        QVERIFY(ffprobe.waitForFinished(60'000));
        const QJsonObject stream = QJsonDocument::fromJson(ffprobe.readAllStandardOutput())
                                       .object()[QStringLiteral("streams")]
                                       .toArray()
                                       .at(0)
                                       .toObject();
        QCOMPARE(stream[QStringLiteral("profile")].toString(), QStringLiteral("Constrained Baseline"));
        QCOMPARE(stream[QStringLiteral("width")].toInt(), 1280);
        QCOMPARE(stream[QStringLiteral("height")].toInt(), 720);
        // Constrained Baseline together with has_b_frames 0 means the stream has no B frames and
        // no reordering.
        QCOMPARE(stream[QStringLiteral("has_b_frames")].toInt(), 0);
        // ffprobe's JSON gives nb_read_frames as a string, hence toString().toInt(). It must equal
        // the tool's reported count, so every frame the tool counted reached the file.
        QCOMPARE(stream[QStringLiteral("nb_read_frames")].toString().toInt(), frames);
    }
};

} // namespace
} // namespace quor

// Runs the slots under a QCoreApplication with no GUI. The moc include supplies the Q_OBJECT code
// for a class defined in this .cpp.
QTEST_GUILESS_MAIN(quor::EncodeCommandTest)
#include "EncodeCommandTest.moc"
