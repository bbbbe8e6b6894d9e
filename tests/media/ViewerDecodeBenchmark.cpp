// Decode and colour-conversion cost per picture at 1080p and 1440p, and the time from submitFrame to
// imageReady through the whole pipeline. The streams are encoded by ffmpeg before measuring.
#include "H264TestStreams.h"
#include "media/MfH264Decoder.h"
#include "media/ViewerDecoderPipeline.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <benchmark/benchmark.h>
#include <vector>

namespace {

const QList<QByteArray>& streamFor(int width, int height) {
    static QMap<int, QList<QByteArray>> cache;
    // The key packs the size into one int: 1920×1080 gives 19201080. Distinct sizes get distinct
    // keys while the height stays below 10000.
    auto& units = cache[width * 10000 + height];
    // An empty list means the stream was never encoded or the encode failed. A failed encode is
    // tried again on the next call, and the benchmark is skipped.
    if (units.isEmpty()) {
        QString error;
        // With -g 60 and 60 frames, only the first picture is a key frame, so decoding has to
        // start from unit 0.
        const QByteArray bytes = quor::test::encodeTestStream(
            width, height, 60,
            {QStringLiteral("-profile:v"), QStringLiteral("baseline"), QStringLiteral("-g"),
             QStringLiteral("60"), QStringLiteral("-b:v"), QStringLiteral("8M")},
            error);
        units = quor::test::splitAccessUnits(bytes);
    }
    return units;
}

void BM_DecodeAndConvert(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    const auto& units = streamFor(width, height);
    if (units.isEmpty()) {
        state.SkipWithError("ffmpeg did not make the stream");
        return;
    }
    quor::MfH264Decoder decoder;
    QString error;
    quor::DecodedVideoFrame result;
    qsizetype next = 0;
    for (auto _ : state) {
        // The decoder is created again each time the loop wraps back to the key frame, and that
        // creation time is included in the measurement. Create and decode errors are not checked.
        if (next == 0)
            decoder.create(width, height, 60, error);
        quor::EncodedVideoFrame frame;
        frame.data = units[next];
        decoder.decode(frame, result, error);
        benchmark::DoNotOptimize(result.image.constBits());
        next = (next + 1) % units.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeAndConvert)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

void BM_ConvertOnly(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0));
    const int height = static_cast<int>(state.range(1));
    // NV12 takes 1.5 bytes per pixel, so 1920×1080 needs 3,110,400 bytes. Filling them with i × 7
    // (wrapping at 256) gives the conversion varied input.
    std::vector<uint8_t> nv12(static_cast<size_t>(width) * height * 3 / 2);
    for (size_t i = 0; i < nv12.size(); ++i)
        nv12[i] = static_cast<uint8_t>(i * 7);
    const quor::Nv12Geometry geometry{width, width, height, 0, 0, width, height};
    for (auto _ : state) {
        QImage image = quor::convertNv12ToRgb32(nv12.data(), static_cast<qsizetype>(nv12.size()), geometry);
        benchmark::DoNotOptimize(image.constBits());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertOnly)->Args({1920, 1080})->Args({2560, 1440})->Unit(benchmark::kMillisecond);

// Submit to imageReady on the main thread, one access unit at a time (the Viewer page's path).
void BM_PipelineSubmitToImage(benchmark::State& state) {
    const auto& units = streamFor(1920, 1080);
    if (units.isEmpty()) {
        state.SkipWithError("ffmpeg did not make the stream");
        return;
    }
    quor::ViewerDecoderPipeline pipeline;
    QEventLoop loop;
    QTimer guard; // ends a wait for a picture that never comes
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
    // Either a picture or the 5 s guard ends each wait, so a lost picture cannot hang the
    // benchmark.
    QObject::connect(&pipeline, &quor::ViewerDecoderPipeline::imageReady, &loop, &QEventLoop::quit);
    pipeline.start(1920, 1080, 60);
    qsizetype next = 0;
    for (auto _ : state) {
        quor::EncodedVideoFrame frame;
        frame.data = units[next];
        pipeline.submitFrame(frame);
        guard.start(5000);
        // The timed span runs from submission to imageReady reaching this thread. Decoding happens
        // on another thread, which is why the benchmark is registered with UseRealTime.
        loop.exec();
        guard.stop();
        next = (next + 1) % units.size();
        if (next == 0) {
            // Restarting the pipeline at the end of the stream is left out of the timing.
            state.PauseTiming();
            pipeline.start(1920, 1080, 60); // start again at the key frame
            state.ResumeTiming();
        }
    }
    pipeline.stop();
}
BENCHMARK(BM_PipelineSubmitToImage)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    // The application object has to exist before any pipeline, so that the event loop and
    // cross-thread signals work.
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Returns 0 whatever the benchmark results were.
    return 0;
}
