// Per-frame cost of each Host video stage and the frame rate the whole pipeline sustains, for the
// resolutions of the quality presets. Every benchmark reports the median and 95th percentile of its
// per-frame times as counters (milliseconds). Run under a private Xvfb of at least 2560x1440.

#include "H264TestSupport.h"
#include "XrandrCommand.h"
#include "app/QualityPreset.h"
#include "media/BgraToNv12Converter.h"
#include "media/DesktopDuplicationCapture.h"
#include "media/HostMediaPipeline.h"
#include "media/LibavH264Backend.h"
#include "media/MfH264Encoder.h"
#include "tools/media/ScreenPainter.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <vector>

namespace quor {
namespace {

struct Size {
    int width;
    int height;
};
constexpr Size kSizes[] = {{1280, 720}, {1920, 1080}, {2560, 1440}};

void reportPercentiles(benchmark::State& state, std::vector<double> samplesMs) {
    if (samplesMs.empty()) {
        return;
    }
    std::sort(samplesMs.begin(), samplesMs.end());
    state.counters["median_ms"] = samplesMs[samplesMs.size() / 2];
    state.counters["p95_ms"] = samplesMs[std::min(samplesMs.size() - 1, samplesMs.size() * 95 / 100)];
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

ScreenPainter& painter() {
    static ScreenPainter instance;
    static const bool connected = [] {
        QString error;
        return instance.connect(error);
    }();
    (void)connected;
    return instance;
}

// Shared-memory read of a changed desktop of each size.
void BM_Capture(benchmark::State& state) {
    const Size size = kSizes[state.range(0)];
    if (!test::setXvfbScreenSize(size.width, size.height)) {
        state.SkipWithError("cannot resize the X screen");
        return;
    }
    DesktopDuplicationCapture capture;
    QString error;
    if (!capture.initialize(error)) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    CapturedFrame frame;
    // The first read after initialisation faults in the shared segment; it is not what a frame costs.
    capture.captureCpuFrame(1000, frame, error, nullptr);
    std::vector<double> samples;
    int tick = 0;
    for (auto _ : state) {
        painter().drawPattern(tick++);
        CaptureTiming timing;
        if (capture.captureCpuFrame(1000, frame, error, &timing) != CaptureResult::Frame) {
            state.SkipWithError("capture failed");
            break;
        }
        const double ms = double(timing.copyUs) / 1000.0;
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_Capture)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The exact reference conversion and the libyuv fast path, desktop size equal to the target size, plus
// the exact conversion of a 1440p desktop scaled down to 720p.
void convertBenchmark(benchmark::State& state, bool fast, Size source, Size target) {
    const CapturedFrame frame = test::makeMovingFrame(source.width, source.height, 1);
    BgraToNv12Converter converter;
    QByteArray nv12;
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (fast) {
            converter.convert(frame, target.width, target.height, nv12);
        } else {
            converter.convertExact(frame, target.width, target.height, nv12);
        }
        benchmark::DoNotOptimize(nv12.data());
        samples.push_back(elapsedMs(start));
    }
    reportPercentiles(state, samples);
}
void BM_ConvertExact(benchmark::State& state) {
    convertBenchmark(state, false, kSizes[state.range(0)], kSizes[state.range(0)]);
}
void BM_ConvertFast(benchmark::State& state) {
    convertBenchmark(state, true, kSizes[state.range(0)], kSizes[state.range(0)]);
}
void BM_ConvertExactScaled1440To720(benchmark::State& state) {
    convertBenchmark(state, false, kSizes[2], kSizes[0]);
}
BENCHMARK(BM_ConvertExact)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFast)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertExactScaled1440To720)->Unit(benchmark::kMillisecond);

// libx264 with the live settings of each preset, on moving pictures.
void BM_EncodeX264(benchmark::State& state) {
    const QualityPreset& preset = qualityPresets[std::size_t(state.range(0))];
    state.SetLabel(std::string(preset.id));
    H264BackendCatalog catalog;
    catalog.software = [] { return std::make_unique<LibavH264Backend>(LibavH264Backend::Kind::X264); };
    MfH264Encoder encoder(catalog);
    QString error;
    if (!encoder.initialize(preset.width, preset.height, preset.fps, preset.defaultBitrateKbps, error,
                            {true, true})) {
        state.SkipWithError(error.toStdString().c_str());
        return;
    }
    std::vector<CapturedFrame> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(test::makeMovingFrame(preset.width, preset.height, i));
    }
    QList<EncodedVideoFrame> units;
    std::vector<double> samples;
    std::size_t index = 0;
    for (auto _ : state) {
        MfH264Encoder::EncodeTimings timings;
        if (!encoder.encode(frames[index++ % frames.size()], units, error, &timings)) {
            state.SkipWithError(error.toStdString().c_str());
            break;
        }
        const double ms = double(timings.encodeUs) / 1000.0;
        samples.push_back(ms);
        state.SetIterationTime(ms / 1000.0);
    }
    reportPercentiles(state, samples);
}
BENCHMARK(BM_EncodeX264)->DenseRange(0, 5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The whole pipeline on a desktop of the preset's size that changes at the preset's rate: frames per
// second sustained, and the share of frames that missed their deadline.
void BM_Pipeline(benchmark::State& state) {
    const QualityPreset& preset = qualityPresets[std::size_t(state.range(0))];
    state.SetLabel(std::string(preset.id));
    if (!test::setXvfbScreenSize(preset.width, preset.height)) {
        state.SkipWithError("cannot resize the X screen");
        return;
    }
    const double seconds = qEnvironmentVariableIsSet("QUOR_BENCH_PIPELINE_SECONDS")
                               ? qEnvironmentVariable("QUOR_BENCH_PIPELINE_SECONDS").toDouble()
                               : 0.7;
    std::vector<double> totals;
    std::atomic<quint64> units{0};
    quint64 timeouts = 0; // written on the pipeline's thread, read after it was joined
    double fps = 0;
    for (auto _ : state) {
        HostMediaPipeline pipeline;
        pipeline.setFrameTimingSink([&totals, &timeouts](const HostMediaPipeline::FrameTimings& t) {
            if (t.capture == CaptureResult::Frame) {
                totals.push_back(double(t.totalUs) / 1000.0);
            } else if (t.capture == CaptureResult::Timeout) {
                ++timeouts;
            }
        });
        QObject::connect(
            &pipeline, &HostMediaPipeline::frameEncoded, &pipeline,
            [&units](const EncodedVideoFrame&) { ++units; }, Qt::DirectConnection);
        // The desktop changes twice per frame interval, so that the pipeline, not the drawing, sets the pace.
        painter().startAnimation(std::min(120, 2 * preset.fps));
        const auto start = std::chrono::steady_clock::now();
        pipeline.start(preset, preset.defaultBitrateKbps);
        // Let the encoder warm up before counting; the main thread idles in its event loop meanwhile.
        const auto idle = [](int ms) {
            QEventLoop loop;
            QTimer::singleShot(ms, &loop, &QEventLoop::quit);
            loop.exec();
        };
        idle(300);
        const quint64 before = units.load();
        const auto countStart = std::chrono::steady_clock::now();
        idle(int(seconds * 1000.0));
        fps = double(units.load() - before) / (elapsedMs(countStart) / 1000.0);
        pipeline.stop();
        painter().stopAnimation();
        state.SetIterationTime(elapsedMs(start) / 1000.0);
    }
    state.counters["fps"] = fps;
    state.counters["timeouts"] = double(timeouts);
    std::size_t missed = 0;
    for (double total : totals) {
        missed += total > 1000.0 / preset.fps ? 1 : 0;
    }
    state.counters["missed_pct"] = totals.empty() ? 0.0 : 100.0 * double(missed) / double(totals.size());
    reportPercentiles(state, totals);
}
BENCHMARK(BM_Pipeline)->DenseRange(0, 5)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quor

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Leave the shared display as the fixture made it.
    quor::test::setXvfbScreenSize(2560, 1440);
    return 0;
}
