/*
 * Wraps the pactl and paplay command-line tools as child processes, and writes interleaved float
 * samples as raw little-endian 16-bit PCM. Every pactl helper goes through runPulseTool, which
 * waits for the tool and turns anything other than a normal zero exit into failure. startPlayback
 * is the exception: it only starts paplay, and the caller watches the process state.
 */
#include "PulseTestKit.h"

#include <QFile>
#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quor::test {

QByteArray runPulseTool(const QString& program, const QStringList& arguments, bool* ok) {
    QProcess process;
    process.start(program, arguments);
    // A tool that hangs is killed after 10 s and reaped for up to 1 s, so no child process
    // outlives the call.
    const bool finished = process.waitForFinished(10000);
    if (!finished) {
        process.kill();
        process.waitForFinished(1000);
    }
    // Success needs all three conditions: the tool finished, did not crash, and returned exit code
    // 0. Otherwise its output is discarded.
    const bool success = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (ok) {
        *ok = success;
    }
    return success ? process.readAllStandardOutput() : QByteArray();
}

int loadNullSink(const QString& name, int rate, int channels, const QString& format) {
    bool ok = false;
    const QByteArray out =
        runPulseTool(QStringLiteral("pactl"),
                     {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                      QStringLiteral("sink_name=%1").arg(name), QStringLiteral("rate=%1").arg(rate),
                      QStringLiteral("channels=%1").arg(channels), QStringLiteral("format=%1").arg(format)},
                     &ok);
    bool number = false;
    // load-module prints the new module index on stdout. trimmed() drops the trailing newline, and
    // output that is not a number yields -1.
    const int index = out.trimmed().toInt(&number);
    return ok && number ? index : -1;
}

void unloadModule(int index) {
    // A -1 from a failed load is ignored, so the cleanup guard can call this unconditionally.
    if (index >= 0) {
        runPulseTool(QStringLiteral("pactl"), {QStringLiteral("unload-module"), QString::number(index)});
    }
}

bool setDefaultSink(const QString& name) {
    bool ok = false;
    runPulseTool(QStringLiteral("pactl"), {QStringLiteral("set-default-sink"), name}, &ok);
    return ok;
}

QString writeRawS16(const QString& dir, const QString& name, const std::vector<float>& samples) {
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return {};
    }
    QByteArray bytes;
    bytes.reserve(static_cast<qsizetype>(samples.size() * 2));
    for (const float s : samples) {
        // Samples are clamped to [−1, 1], scaled by 32767 and rounded. For example, 0.5 gives
        // 16384 and −1 gives −32767, so −32768 is never produced.
        const auto v = static_cast<std::int16_t>(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f));
        // Low byte first, which matches the s16le format paplay is told to expect.
        bytes.append(static_cast<char>(v & 0xff));
        bytes.append(static_cast<char>((v >> 8) & 0xff));
    }
    file.write(bytes);
    return path;
}

void startPlayback(QProcess& process, const QString& sink, const QString& file) {
    // Returns as soon as paplay has been launched. The caller polls state() and exitCode() to
    // learn when playback ended and whether it succeeded.
    process.start(QStringLiteral("paplay"),
                  {QStringLiteral("--raw"), QStringLiteral("--latency-msec=40"),
                   QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                   QStringLiteral("--format=s16le"), QStringLiteral("-d"), sink, file});
}

} // namespace quor::test
