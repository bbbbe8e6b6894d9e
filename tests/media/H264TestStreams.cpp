/*
 * Produces real H.264 test material by running ffmpeg's lavfi test source through libx264 into a
 * raw Annex-B file in a temporary directory, then reads the file back. aud=1 starts every access
 * unit with a delimiter, which is what splitAccessUnits cuts on. The directory and file disappear
 * when encodeTestStream returns, so callers only ever hold the bytes.
 */
#include "H264TestStreams.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace quor::test {

QByteArray encodeTestStream(int width, int height, int frames, const QStringList& extraArgs, QString& error) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("stream.h264"));
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(width).arg(height),
                     QStringLiteral("-frames:v"), QString::number(frames), QStringLiteral("-pix_fmt"),
                     QStringLiteral("yuv420p"), QStringLiteral("-c:v"), QStringLiteral("libx264"),
                     QStringLiteral("-x264-params"), QStringLiteral("aud=1"),
                     // Without B frames every access unit completes a picture, as in the program's streams.
                     QStringLiteral("-bf"), QStringLiteral("0")};
    // Caller arguments go after the fixed encoder settings and before the output format and path,
    // so they act as further encoder options.
    args += extraArgs;
    args += {QStringLiteral("-f"), QStringLiteral("h264"), QStringLiteral("-y"), out};
    QProcess ffmpeg;
    ffmpeg.start(QStringLiteral("ffmpeg"), args);
    // A timeout, a crash or a non-zero exit all count as failure, and ffmpeg's standard error
    // becomes the message.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitStatus() != QProcess::NormalExit ||
        ffmpeg.exitCode() != 0) {
        error = QStringLiteral("ffmpeg failed: ") + QString::fromLocal8Bit(ffmpeg.readAllStandardError());
        return {};
    }
    QFile file(out);
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read ") + out;
        return {};
    }
    return file.readAll();
}

QList<QByteArray> splitAccessUnits(const QByteArray& stream) {
    // Offsets of every 3- or 4-byte start code that introduces an access unit delimiter (NAL type 9).
    QList<qsizetype> starts;
    // The bound i + 3 < size guarantees that the NAL header byte after a 3-byte start code exists.
    for (qsizetype i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            if ((static_cast<quint8>(stream[i + 3]) & 0x1F) == 9)
                starts.append(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            // Together with the loop's ++i, this resumes the scan at the NAL header byte, past the
            // start code.
            i += 2;
        }
    }
    QList<QByteArray> units;
    for (qsizetype n = 0; n < starts.size(); ++n) {
        // Each unit runs up to the next delimiter, and the last one to the end of the stream.
        // Bytes before the first delimiter are dropped, and a stream with no delimiter gives an
        // empty list.
        const qsizetype end = n + 1 < starts.size() ? starts[n + 1] : stream.size();
        units.append(stream.mid(starts[n], end - starts[n]));
    }
    return units;
}

} // namespace quor::test
