/*
 * Implements the encode subcommand: it parses the options, optionally starts the painter's
 * animation, runs the Host media pipeline under the Qt event loop and writes each encoded access
 * unit to the output file as it arrives. Per-frame timings reach a Samples record through the
 * pipeline's timing sink, while unit, key-frame, byte and timestamp counters are updated from
 * frameEncoded on the emitting thread. The loop ends on the duration timer or on a pipeline error,
 * and only after the pipeline is stopped are the figures turned into one compact JSON line.
 */
#include "tools/media/EncodeCommand.h"

#include "app/QualityPreset.h"
#include "media/HostMediaPipeline.h"
#include "tools/media/MediaToolUsage.h"
#include "tools/media/ScreenPainter.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sys/resource.h>
#include <vector>

namespace quor {

namespace {

// Zero in bitrateKbps means unset and is replaced by the preset's default after parsing; zero in
// animateFps means no painting at all.
struct EncodeOptions {
    QualityPreset preset{};
    int bitrateKbps = 0;
    double durationSeconds = 0;
    QString outPath;
    int animateFps = 0;
};

// Linear search by the preset's id text; an unknown id yields nullopt, which parseOptions reports
// as an invalid value.
std::optional<QualityPreset> findPreset(const QString& id) {
    for (const QualityPreset& preset : qualityPresets) {
        if (preset.idText() == id) {
            return preset;
        }
    }
    return std::nullopt;
}

// Every option takes exactly one value, so arguments are consumed in pairs. A trailing name
// without a value, an unknown name or an out-of-range value stops at once with a message in error.
// A repeated option overwrites the earlier value.
bool parseOptions(const QStringList& arguments, EncodeOptions& options, QString& error) {
    bool havePreset = false;
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& name = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = QStringLiteral("%1 needs a value").arg(name);
            return false;
        }
        const QString value = arguments[++i];
        bool ok = true;
        if (name == QLatin1String("--preset")) {
            const auto preset = findPreset(value);
            ok = preset.has_value();
            if (ok) {
                options.preset = *preset;
                havePreset = true;
            }
        } else if (name == QLatin1String("--bitrate")) {
            options.bitrateKbps = value.toInt(&ok);
            ok = ok && options.bitrateKbps > 0;
        } else if (name == QLatin1String("--duration")) {
            options.durationSeconds = value.toDouble(&ok);
            // The duration must be above zero and at most one day, 86,400 seconds.
            ok = ok && options.durationSeconds > 0 && options.durationSeconds <= 24 * 3600;
        } else if (name == QLatin1String("--out")) {
            options.outPath = value;
        } else if (name == QLatin1String("--animate")) {
            options.animateFps = value.toInt(&ok);
            ok = ok && options.animateFps > 0 && options.animateFps <= 240;
        } else {
            error = QStringLiteral("unknown option %1").arg(name);
            return false;
        }
        if (!ok) {
            error = QStringLiteral("invalid value \"%1\" for %2").arg(value, name);
            return false;
        }
    }
    if (!havePreset || options.durationSeconds <= 0 || options.outPath.isEmpty()) {
        error = QStringLiteral("--preset, --duration and --out are required");
        return false;
    }
    if (options.bitrateKbps == 0) {
        options.bitrateKbps = options.preset.defaultBitrateKbps;
    }
    return true;
}

// Median, 95th percentile and maximum in milliseconds.
QJsonObject summarize(std::vector<qint64> samplesUs) {
    QJsonObject summary;
    // An empty list yields zeros rather than indexing an empty vector; the vector is a by-value
    // copy, so sorting leaves the caller's Samples in arrival order.
    if (samplesUs.empty()) {
        return {{QStringLiteral("median"), 0}, {QStringLiteral("p95"), 0}, {QStringLiteral("max"), 0}};
    }
    std::sort(samplesUs.begin(), samplesUs.end());
    // Nearest-rank lookup: with five samples, q = 0.95 gives 0.95 × 4 + 0.5 = 4.3, truncated to
    // index 4, the largest; the median gives 2.5, truncated to 2, the middle one.
    const auto at = [&](double q) {
        const auto index = std::size_t(q * double(samplesUs.size() - 1) + 0.5);
        return double(samplesUs[std::min(index, samplesUs.size() - 1)]) / 1000.0;
    };
    summary[QStringLiteral("median")] = at(0.5);
    summary[QStringLiteral("p95")] = at(0.95);
    summary[QStringLiteral("max")] = double(samplesUs.back()) / 1000.0;
    return summary;
}

// User plus system CPU time of the whole process, so the painter's animation thread and any
// threads the pipeline runs here count too.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Samples the pipeline hands over on its worker thread; read only after the worker has been joined.
struct Samples {
    std::vector<qint64> waitUs;
    std::vector<qint64> captureUs;
    std::vector<qint64> conversionUs;
    std::vector<qint64> encodeUs;
    std::vector<qint64> totalUs;
    // A timed-out capture adds only its wait time and a count, so waitUs can hold more entries
    // than the per-stage vectors.
    quint64 timeouts = 0;
};

} // namespace

int runEncodeCommand(const QStringList& arguments) {
    EncodeOptions options;
    QString error;
    if (!parseOptions(arguments, options, error)) {
        return printMediaToolUsage(error);
    }
    // The file is opened before anything starts, so an unwritable path fails without touching the
    // display.
    QFile out(options.outPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "quorvane-media: cannot write %s: %s\n",
                     options.outPath.toLocal8Bit().constData(), out.errorString().toLocal8Bit().constData());
        return 1;
    }
    ScreenPainter painter;
    // Without --animate the painter never connects, and its destructor then has nothing to stop or
    // close.
    if (options.animateFps > 0) {
        if (!painter.connect(error)) {
            std::fprintf(stderr, "quorvane-media: %s\n", error.toLocal8Bit().constData());
            return 1;
        }
        painter.startAnimation(options.animateFps);
    }

    HostMediaPipeline pipeline;
    Samples samples;
    pipeline.setFrameTimingSink([&samples](const HostMediaPipeline::FrameTimings& t) {
        samples.waitUs.push_back(t.acquireUs);
        if (t.capture == CaptureResult::Timeout) {
            ++samples.timeouts;
            return;
        }
        samples.captureUs.push_back(t.copyUs);
        samples.conversionUs.push_back(t.conversionUs);
        samples.encodeUs.push_back(t.encodeUs);
        samples.totalUs.push_back(t.totalUs);
    });
    quint64 units = 0;
    quint64 keyFrames = 0;
    qint64 firstTimestampUs = 0;
    qint64 lastTimestampUs = 0;
    quint64 bytes = 0;
    bool writeFailed = false;
    // Written on the worker thread as the units appear: the file sees exactly the emitted stream.
    QObject::connect(
        &pipeline, &HostMediaPipeline::frameEncoded, &pipeline,
        [&](const EncodedVideoFrame& frame) {
            // The first timestamp is taken while units is still zero, before the increment below;
            // with the last timestamp it gives the span for fps.
            firstTimestampUs = units == 0 ? frame.timestampUs : firstTimestampUs;
            lastTimestampUs = frame.timestampUs;
            ++units;
            keyFrames += frame.keyFrame ? 1 : 0;
            bytes += quint64(frame.data.size());
            // Once a write has failed, the short-circuit skips further writes while the counters
            // keep counting; the failure is reported after the run in place of the JSON.
            writeFailed = writeFailed || out.write(frame.data) != frame.data.size();
        },
        Qt::DirectConnection);
    QString videoPath;
    QString pipelineError;
    QObject::connect(&pipeline, &HostMediaPipeline::pipelineDiagnostics, [&](const QString& line) {
        std::fprintf(stderr, "%s\n", line.toUtf8().constData());
        // Lines holding this fixed marker text are kept whole and reported as videoPath; the last
        // such line wins.
        if (line.contains(QStringLiteral("最终视频路径"))) {
            videoPath = line;
        }
    });
    QObject::connect(&pipeline, &HostMediaPipeline::pipelineWarning, [](const QString& line) {
        std::fprintf(stderr, "warning: %s\n", line.toUtf8().constData());
    });
    QObject::connect(&pipeline, &HostMediaPipeline::pipelineError, [&](const QString& line) {
        pipelineError = line;
        // Ends the event loop early with code 1; the text is printed and failure returned only
        // after the pipeline has been stopped.
        QCoreApplication::exit(1);
    });

    // Both clocks start just before the pipeline, so parsing and file opening are left out; an
    // animating painter is already running and counts too.
    const double cpuBefore = cpuSeconds();
    const auto wallStart = std::chrono::steady_clock::now();
    if (!pipeline.start(options.preset, options.bitrateKbps)) {
        std::fprintf(stderr, "quorvane-media: the pipeline refused the preset\n");
        return 1;
    }
    // The duration becomes milliseconds, for example 2.5 seconds gives 2500; when the timer fires,
    // exec returns with code 0 unless an error ended it first.
    QTimer::singleShot(int(options.durationSeconds * 1000), [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    // Stopping comes before the samples and counters written by the pipeline's thread are read.
    pipeline.stop();
    painter.stopAnimation();
    const double wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpuUsed = cpuSeconds() - cpuBefore;
    out.close();

    if (!pipelineError.isEmpty()) {
        std::fprintf(stderr, "quorvane-media: %s\n", pipelineError.toUtf8().constData());
        return 1;
    }
    if (writeFailed) {
        std::fprintf(stderr, "quorvane-media: writing %s failed\n",
                     options.outPath.toLocal8Bit().constData());
        return 1;
    }
    // Worked figures: 61 units whose timestamps span 1,000,000 µs give fps = 60 × 1e6 / 1e6 = 60;
    // 1,250,000 bytes over 10 wall seconds give kbps = 1000. Unlike fps, kbps is taken over wall
    // time with start-up and shut-down included.
    QJsonObject result{
        {QStringLiteral("preset"), options.preset.idText()},
        {QStringLiteral("bitrateKbps"), options.bitrateKbps},
        {QStringLiteral("seconds"), wallSeconds},
        {QStringLiteral("frames"), double(units)},
        {QStringLiteral("keyFrames"), double(keyFrames)},
        {QStringLiteral("timeouts"), double(samples.timeouts)},
        // Frames per second while streaming: start-up and shut-down are left out.
        {QStringLiteral("fps"), units > 1 && lastTimestampUs > firstTimestampUs
                                    ? double(units - 1) * 1e6 / double(lastTimestampUs - firstTimestampUs)
                                    : 0.0},
        {QStringLiteral("kbps"), wallSeconds > 0 ? double(bytes) * 8.0 / wallSeconds / 1000.0 : 0.0},
        {QStringLiteral("waitMs"), summarize(samples.waitUs)},
        {QStringLiteral("captureMs"), summarize(samples.captureUs)},
        {QStringLiteral("conversionMs"), summarize(samples.conversionUs)},
        {QStringLiteral("encodeMs"), summarize(samples.encodeUs)},
        {QStringLiteral("totalMs"), summarize(samples.totalUs)},
        {QStringLiteral("cpuSeconds"), cpuUsed},
        {QStringLiteral("cpuPercent"), wallSeconds > 0 ? 100.0 * cpuUsed / wallSeconds : 0.0},
        {QStringLiteral("videoPath"), videoPath},
    };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    return 0;
}

} // namespace quor
