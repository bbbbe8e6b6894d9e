/*
 * Runs the Host's sound path on one jthread. The worker opens the loopback capture and the Opus
 * encoder, then polls for packets, turns them into stereo, resamples to 48 kHz and encodes every
 * whole frame that has built up. start always stops a previous worker first, and so does the
 * destructor, so the worker never outlives the object whose signals it emits. A failed open emits
 * only pipelineError, while a loop that has begun always ends with pipelineStopped.
 */
#include "media/HostAudioPipeline.h"

#include "media/OpusAudioEncoder.h"
#include "media/StereoResampler.h"
#include "media/WasapiLoopbackCapture.h"

#include <chrono>
#include <vector>

namespace quor {
namespace {

// The loop polls the device instead of waiting on it; 4 ms is well inside one 10 ms capture fragment.
constexpr auto kPollInterval = std::chrono::milliseconds(4);
// The number of floats in one encoder frame: samples per channel times channels.
constexpr std::size_t kFrameFloats =
    static_cast<std::size_t>(OpusAudioEncoder::kFrameSamplesPerChannel) * OpusAudioEncoder::kChannels;

std::int64_t steadyNowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

HostAudioPipeline::HostAudioPipeline(QObject* parent)
    : QObject(parent) {}

HostAudioPipeline::~HostAudioPipeline() {
    stop();
}

void HostAudioPipeline::setSourceFactory(SourceFactory factory) {
    sourceFactory_ = std::move(factory);
}

bool HostAudioPipeline::start(int bitrateKbps) {
    stop();
    if (bitrateKbps < 1) {
        return false;
    }
    // The factory is copied into the worker, so a later setSourceFactory cannot touch a running
    // worker.
    worker_ = std::jthread([this, bitrateKbps, factory = sourceFactory_](std::stop_token token) {
        run(std::move(token), bitrateKbps, factory);
    });
    return true;
}

void HostAudioPipeline::stop() {
    if (worker_.joinable()) {
        worker_.request_stop();
        worker_.join();
    }
}

void HostAudioPipeline::run(std::stop_token stop, int bitrateKbps, SourceFactory factory) {
    // An empty factory hands the capture a null source.
    WasapiLoopbackCapture capture(factory ? factory() : nullptr);
    OpusAudioEncoder encoder;
    QString error;
    if (!capture.open(error) || !encoder.create(bitrateKbps, error)) {
        Q_EMIT pipelineError(error);
        return;
    }
    Q_EMIT pipelineStarted(
        tr("%1 Hz，%2 声道 → Opus 48 kHz 立体声").arg(capture.sampleRate()).arg(capture.channelCount()));

    const std::int64_t baseTimeUs = steadyNowUs();
    std::uint64_t samplesEmitted = 0;
    // The resampler's fractional read position, kept across calls so that packet boundaries leave
    // no gap or jump in the 48 kHz output.
    double resamplePosition = 0.0;
    std::vector<float> captured;
    std::vector<float> stereoInput;
    std::vector<float> output48k;
    bool failed = false;
    while (!stop.stop_requested() && !failed) {
        if (!capture.readPackets(captured, error)) {
            Q_EMIT pipelineError(error);
            break;
        }
        if (!captured.empty()) {
            StereoResampler::appendStereo(captured, capture.channelCount(), stereoInput);
            StereoResampler::resampleTo48k(stereoInput, capture.sampleRate(), resamplePosition, output48k);
        }
        while (output48k.size() >= kFrameFloats) {
            EncodedAudioFrame frame;
            // Timestamps count samples, not the wall time the device took to deliver them.
            frame.timestampUs = baseTimeUs + static_cast<std::int64_t>(samplesEmitted * 1000000ULL /
                                                                       StereoResampler::kOutputRate);
            frame.sequence = 0;
            frame.samplesPerChannel = OpusAudioEncoder::kFrameSamplesPerChannel;
            frame.channels = OpusAudioEncoder::kChannels;
            if (!encoder.encode(output48k.data(), frame, error)) {
                Q_EMIT pipelineError(error);
                failed = true;
                break;
            }
            // Only one frame's worth is removed; any remainder waits for more samples from the
            // next packet.
            output48k.erase(output48k.begin(), output48k.begin() + static_cast<std::ptrdiff_t>(kFrameFloats));
            samplesEmitted += OpusAudioEncoder::kFrameSamplesPerChannel;
            Q_EMIT frameEncoded(frame);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // Reached on a stop request, a read failure or an encode failure.
    capture.close();
    Q_EMIT pipelineStopped();
}

} // namespace quor
