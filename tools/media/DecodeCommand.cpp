/*
 * Implements a media tool command that reads an H.264 Annex-B file, cuts it into access units,
 * feeds them through ViewerDecoderPipeline and prints a one-line JSON summary. Units are submitted
 * either by a timer at --fps or, without it, each one after the previous unit has given a picture
 * or an error. The Qt event loop ends on a single-shot idle timer; after that a second pass times
 * MfH264Decoder by itself on the same units. The exit status is 0 only if at least one picture
 * came out.
 */
#include "tools/media/DecodeCommand.h"

#include "media/MfH264Decoder.h"
#include "media/ViewerDecoderPipeline.h"
#include "tools/media/MediaToolUsage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <vector>

namespace quor {
namespace {

struct DecodeOptions {
    QString inPath;
    int fps = 0; // 0: submit each access unit after the previous picture
};

// Reads arguments as name/value pairs, two at a time; a trailing name with no value is an error,
// and a repeated name keeps its last value.
bool parseOptions(const QStringList& arguments, DecodeOptions& options, QString& error) {
    for (qsizetype i = 0; i < arguments.size(); i += 2) {
        const QString& name = arguments[i];
        if (i + 1 >= arguments.size()) {
            error = QStringLiteral("%1 needs a value").arg(name);
            return false;
        }
        const QString& value = arguments[i + 1];
        if (name == QLatin1String("--in")) {
            options.inPath = value;
        } else if (name == QLatin1String("--fps")) {
            bool ok = false;
            options.fps = value.toInt(&ok);
            if (!ok || options.fps < 1 || options.fps > 1000) {
                error = QStringLiteral("--fps takes a whole number from 1 to 1000");
                return false;
            }
        } else {
            error = QStringLiteral("unknown option \"%1\"").arg(name);
            return false;
        }
    }
    if (options.inPath.isEmpty()) {
        error = QStringLiteral("--in is required");
        return false;
    }
    return true;
}

struct NalUnit {
    qsizetype start; // offset of its start code
    int type;
    bool firstSliceOfPicture; // a slice whose first_mb_in_slice is 0
};

// Scans for the start code 00 00 01; when a zero comes before it, start moves back one byte to
// cover the 4-byte form. The loop bound makes sure the NAL header byte exists. Example: 00 00 00
// 01 65 found at i=1 gives start 0 and type 0x65 & 0x1F = 5.
std::vector<NalUnit> findNalUnits(const QByteArray& stream) {
    std::vector<NalUnit> units;
    for (qsizetype i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1)
            continue;
        const qsizetype start = i > 0 && stream[i - 1] == 0 ? i - 1 : i;
        const int type = static_cast<quint8>(stream[i + 3]) & 0x1F;
        // first_mb_in_slice is the slice header's first exp-Golomb number: 0 is the single bit 1.
        const bool first =
            (type == 1 || type == 5) && i + 4 < stream.size() && (static_cast<quint8>(stream[i + 4]) & 0x80);
        units.push_back({start, type, first});
        // Together with the loop's ++i, this resumes the scan right after the header byte.
        i += 2;
    }
    return units;
}

// Cuts an Annex-B stream into access units: a new one begins at an access unit delimiter, or at the
// parameter sets and SEI that precede the first slice of a picture, or at that slice.
QList<QByteArray> splitAccessUnits(const QByteArray& stream) {
    // Bytes before the first start code belong to no unit and are dropped.
    const std::vector<NalUnit> nals = findNalUnits(stream);
    QList<QByteArray> units;
    qsizetype unitStart = -1;
    bool unitHasSlice = false;
    for (size_t n = 0; n < nals.size(); ++n) {
        const NalUnit& nal = nals[n];
        const bool prefix = nal.type == 9 || nal.type == 7 || nal.type == 8 || nal.type == 6;
        // A boundary counts only once the current unit holds a slice, so SPS, PPS and SEI stay
        // with the slice after them: SPS, PPS, IDR, then a first slice gives units [SPS PPS IDR]
        // and [slice].
        const bool beginsUnit = unitStart < 0 || (unitHasSlice && (prefix || nal.firstSliceOfPicture));
        if (beginsUnit) {
            if (unitStart >= 0)
                units.append(stream.mid(unitStart, nal.start - unitStart));
            unitStart = nal.start;
            unitHasSlice = false;
        }
        // Types 1 to 5 are slice NAL units; a slice whose first_mb_in_slice is not 0 stays in the
        // current unit.
        if (nal.type >= 1 && nal.type <= 5)
            unitHasSlice = true;
    }
    // The last unit runs to the end of the stream.
    if (unitStart >= 0)
        units.append(stream.mid(unitStart));
    return units;
}

struct Percentiles {
    double median = 0;
    double p95 = 0;
    double max = 0;
};

// Sorts its own copy; ranks are chosen by truncation: with 20 values, p95 is index floor(0.95 ×
// 19) = 18. No values give all zeros.
Percentiles percentiles(std::vector<double> values) {
    if (values.empty())
        return {};
    std::sort(values.begin(), values.end());
    auto at = [&values](double q) {
        return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
    };
    return {at(0.5), at(0.95), values.back()};
}

QJsonObject toJson(const Percentiles& p) {
    return {
        {QStringLiteral("median"), p.median}, {QStringLiteral("p95"), p.p95}, {QStringLiteral("max"), p.max}};
}

// What one run through the pipeline saw; latency is from submitFrame to frameDecoded on the main thread.
struct DecodeRun {
    int pictures = 0;
    QSet<QString> sizes;
    std::vector<double> latencyMs;
    QStringList errors;
    QStringList reports;
};

// Decode and conversion time of every access unit, measured on the decoder alone in a second pass.
std::vector<double> decodeTimesMs(const QList<QByteArray>& units) {
    // Fixed at 1920x1080 and 30 fps; if the decoder cannot be created the list stays empty and the
    // JSON shows zeros.
    MfH264Decoder decoder;
    QString error;
    std::vector<double> times;
    if (!decoder.create(1920, 1080, 30, error))
        return times;
    DecodedVideoFrame result;
    for (const QByteArray& unit : units) {
        EncodedVideoFrame frame;
        frame.data = unit;
        QElapsedTimer timer;
        timer.start();
        // Units that fail to decode add no time.
        if (decoder.decode(frame, result, error))
            times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return times;
}

} // namespace

int runDecodeCommand(const QStringList& arguments) {
    DecodeOptions options;
    QString error;
    if (!parseOptions(arguments, options, error))
        return printMediaToolUsage(error);
    QFile file(options.inPath);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "quorvane-media: cannot read %s: %s\n", qPrintable(options.inPath),
                     qPrintable(file.errorString()));
        return 1;
    }
    // The whole file is read into memory before splitting.
    const QList<QByteArray> units = splitAccessUnits(file.readAll());
    if (units.isEmpty()) {
        std::fprintf(stderr, "quorvane-media: %s holds no H.264 access unit\n", qPrintable(options.inPath));
        return 1;
    }

    ViewerDecoderPipeline pipeline;
    DecodeRun run;
    QElapsedTimer clock;
    std::vector<qint64> submittedAtNs(static_cast<size_t>(units.size()), 0);
    qsizetype next = 0;
    QTimer pacer;
    // Does nothing after the last unit. The timestamp uses at least 30 fps, so without --fps unit
    // 3 gets 100000 µs.
    auto submitNext = [&] {
        if (next >= units.size())
            return;
        EncodedVideoFrame frame;
        frame.data = units[next];
        frame.frameId = static_cast<quint32>(next);
        frame.timestampUs = next * 1000000 / std::max(options.fps, 30);
        // Being 1-based, the id gives the index id - 1 back in frameDecoded.
        frame.receivedAtUs = static_cast<quint64>(next) + 1; // identifies the access unit in frameDecoded
        submittedAtNs[static_cast<size_t>(next)] = clock.nsecsElapsed();
        ++next;
        pipeline.submitFrame(frame);
    };
    // Each handler uses the pipeline as context, so it runs on the main thread.
    QObject::connect(&pipeline, &ViewerDecoderPipeline::imageReady, &pipeline, [&](const QImage& image) {
        ++run.pictures;
        run.sizes.insert(QStringLiteral("%1x%2").arg(image.width()).arg(image.height()));
    });
    QObject::connect(&pipeline, &ViewerDecoderPipeline::frameDecoded, &pipeline, [&](qulonglong id) {
        const qint64 submitted = submittedAtNs[static_cast<size_t>(id - 1)];
        run.latencyMs.push_back(static_cast<double>(clock.nsecsElapsed() - submitted) / 1e6);
        // Without --fps, the next unit goes in only after a picture or an error, so at most one
        // unit is in flight.
        if (options.fps == 0)
            submitNext();
    });
    QObject::connect(&pipeline, &ViewerDecoderPipeline::pipelineError, &pipeline, [&](const QString& text) {
        run.errors.append(text);
        if (options.fps == 0)
            submitNext();
    });
    QObject::connect(&pipeline, &ViewerDecoderPipeline::pipelineDiagnostics, &pipeline,
                     [&](const QString& text) { run.reports.append(text); });

    // The first access unit sets the pipeline's nominal size; the decoder follows the stream anyway.
    if (!pipeline.start(1920, 1080, std::max(options.fps, 30))) {
        // Exits before the clock starts, so no partial summary is printed.
        std::fprintf(stderr, "quorvane-media: the decoder pipeline did not start\n");
        return 1;
    }
    clock.start();
    QTimer idle; // ends the run once nothing has happened for a second after the last submission
    idle.setSingleShot(true);
    QObject::connect(&idle, &QTimer::timeout, QCoreApplication::instance(), &QCoreApplication::quit);
    // Once every unit is submitted, each decoded frame restarts the one-second wait, so the run
    // ends a second after the last picture.
    QObject::connect(&pipeline, &ViewerDecoderPipeline::frameDecoded, &idle, [&] {
        if (next >= units.size())
            idle.start(1000);
    });
    if (options.fps > 0) {
        // The interval is in whole milliseconds: 30 fps gives 33 ms, slightly over 30 units a
        // second.
        QObject::connect(&pacer, &QTimer::timeout, &pacer, [&] {
            submitNext();
            if (next >= units.size()) {
                pacer.stop();
                idle.start(1000);
            }
        });
        pacer.setTimerType(Qt::PreciseTimer);
        pacer.start(1000 / options.fps);
    } else {
        // Without --fps, the ten-second wait ends the run if no picture ever arrives.
        idle.start(10000);
        submitNext();
    }
    // Blocks until the idle timer calls quit.
    QCoreApplication::exec();
    // The time includes the closing idle wait.
    const double seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9;
    pipeline.stop();
    // Lets events still queued reach their handlers after the pipeline stops.
    QCoreApplication::processEvents();

    QJsonArray sizes;
    for (const QString& size : run.sizes)
        sizes.append(size);
    // Pictures are counted by frameDecoded, so dropped is units minus those and minus errors.
    const QJsonObject result{
        {QStringLiteral("accessUnits"), static_cast<qint64>(units.size())},
        {QStringLiteral("pictures"), run.pictures},
        {QStringLiteral("sizes"), sizes},
        // Access units that gave neither a picture nor an error: the queue dropped them.
        {QStringLiteral("dropped"),
         static_cast<qint64>(units.size()) - static_cast<qint64>(run.latencyMs.size()) - run.errors.size()},
        {QStringLiteral("errors"), QJsonArray::fromStringList(run.errors)},
        {QStringLiteral("seconds"), seconds},
        {QStringLiteral("picturesPerSecond"), seconds > 0 ? run.pictures / seconds : 0.0},
        {QStringLiteral("submitToImageMs"), toJson(percentiles(run.latencyMs))},
        {QStringLiteral("decodeAndConvertMs"), toJson(percentiles(decodeTimesMs(units)))},
        {QStringLiteral("decoderReports"), QJsonArray::fromStringList(run.reports)},
    };
    std::printf("%s\n", QJsonDocument(result).toJson(QJsonDocument::Compact).constData());
    // Exit 1 when no picture came out at all.
    return run.pictures > 0 ? 0 : 1;
}

} // namespace quor
