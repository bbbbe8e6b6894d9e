/*
 * Measures the CPU cost of one second of audio on the host path and on the viewer path with Google
 * Benchmark. The host benchmark sends a scripted 44.1 kHz loopback source through capture, stereo
 * mapping, resampling to 48 kHz and Opus encoding. The viewer benchmark encodes one second of 48
 * kHz sine up front, then sends each frame through the jitter buffer, the decoder and conversion
 * to the sink format, withholding some frames to force concealment.
 */
#include "AudioTestSignals.h"
#include "ScriptedLoopbackSource.h"
#include "media/AudioJitterBuffer.h"
#include "media/OpusAudioDecoder.h"
#include "media/OpusAudioEncoder.h"
#include "media/StereoResampler.h"
#include "media/ViewerAudioPipeline.h"
#include "media/WasapiLoopbackCapture.h"

#include <benchmark/benchmark.h>
#include <cmath>

namespace quor {
namespace {

// One second of a 44.1 kHz stereo s16 device, in 10 ms packets: the usual desktop case that needs resampling.
test::LoopbackScript oneSecondAt44k() {
    test::LoopbackScript script;
    // Integer samples, 16 bits, 2 channels, 44100 Hz, matching the sine generated below.
    script.format = {LoopbackAudioSource::SampleKind::Integer, 16, 2, 44100};
    const auto tone = test::sineWave(1000.0, 0.5, 44100, 2, 44100);
    // 882 interleaved samples are 441 stereo frames, or 10 ms at 44.1 kHz. The 88200 samples split
    // into exactly 100 packets, so the inner loop never reads past the end.
    for (std::size_t at = 0; at < tone.size(); at += 882) {
        std::vector<std::int16_t> packet;
        for (std::size_t i = at; i < at + 882; ++i) {
            // Scales the [-1, 1] float sine to int16 with rounding; an amplitude of 0.5 peaks near
            // ±16384.
            packet.push_back(static_cast<std::int16_t>(std::lround(tone[i] * 32767.0f)));
        }
        script.addInt16Packet(packet);
    }
    return script;
}

// CPU for one second of audio: conversion from the device format, channel mapping, resampling and encoding.
void BM_CaptureResampleEncodePerSecond(benchmark::State& state) {
    const test::LoopbackScript script = oneSecondAt44k();
    OpusAudioEncoder encoder;
    QString error;
    encoder.create(128, error);
    std::vector<float> captured;
    std::vector<float> stereo;
    std::vector<float> output;
    EncodedAudioFrame frame;
    for (auto _ : state) {
        // A fresh capture over the same script gives each iteration the full second from the
        // start; building and opening it stay out of the measured time.
        state.PauseTiming();
        WasapiLoopbackCapture capture(std::make_unique<test::ScriptedLoopbackSource>(script));
        capture.open(error);
        // The resampler position restarts at zero so every iteration resamples identically.
        double position = 0.0;
        stereo.clear();
        output.clear();
        state.ResumeTiming();
        capture.readPackets(captured, error);
        StereoResampler::appendStereo(captured, capture.channelCount(), stereo);
        StereoResampler::resampleTo48k(stereo, capture.sampleRate(), position, output);
        // 1920 floats are 960 stereo frames, or 20 ms at 48 kHz; any tail shorter than one frame
        // is not encoded.
        for (std::size_t at = 0; at + 1920 <= output.size(); at += 1920) {
            encoder.encode(output.data() + at, frame, error);
            benchmark::DoNotOptimize(frame.data.data());
        }
    }
    state.SetLabel("one iteration = 1 s of audio");
}
BENCHMARK(BM_CaptureResampleEncodePerSecond)->Unit(benchmark::kMillisecond);

// CPU for one second of audio on a Viewer: jitter buffer, decoding, one concealment in twenty frames, and
// conversion to the sink's format (float or 16-bit).
void BM_DecodePlayPerSecond(benchmark::State& state) {
    // Argument 1 selects float sink output and 0 selects int16; both are registered at the bottom
    // of the file.
    const bool floatOutput = state.range(0) != 0;
    OpusAudioEncoder encoder;
    QString error;
    encoder.create(128, error);
    const auto pcm = test::sineWave(1000.0, 0.5, 48000, 2, 48000);
    std::vector<EncodedAudioFrame> frames;
    // 48000 stereo frames give 96000 samples, which is exactly 50 encoded frames of 1920 samples.
    for (std::size_t at = 0; at + 1920 <= pcm.size(); at += 1920) {
        EncodedAudioFrame frame;
        encoder.encode(pcm.data() + at, frame, error);
        frames.push_back(frame);
    }
    std::vector<float> decoded;
    for (auto _ : state) {
        // The decoder and buffer are rebuilt each iteration so no state carries over, and their
        // setup is part of the measured time.
        OpusAudioDecoder decoder;
        decoder.create(error);
        AudioJitterBuffer buffer;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Frames 10 and 30 are never inserted, which leaves gaps for the buffer to answer.
            if (i % 20 != 10) {
                buffer.insert(frames[i]);
            }
            EncodedAudioFrame next;
            switch (buffer.next(next)) {
            case AudioJitterBuffer::Step::Wait:
                // Inside the switch, continue moves to the next frame, so a Wait step converts
                // nothing.
                continue;
            case AudioJitterBuffer::Step::Conceal:
                decoder.concealLoss(decoded, error);
                // The concealment is reported back to the buffer before the next step.
                buffer.concealed();
                break;
            case AudioJitterBuffer::Step::Play:
                decoder.decode(next.data, decoded, error);
                break;
            }
            // Converts whatever the Conceal or Play branch just wrote into decoded, and keeps the
            // result observable.
            benchmark::DoNotOptimize(ViewerAudioPipeline::toSinkPcm(decoded, floatOutput).data());
        }
    }
    state.SetLabel(floatOutput ? "1 s of audio, float sink" : "1 s of audio, int16 sink");
}
BENCHMARK(BM_DecodePlayPerSecond)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace quor

BENCHMARK_MAIN();
