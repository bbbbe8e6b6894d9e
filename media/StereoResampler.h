#pragma once

#include <vector>

namespace quor {

// Brings captured samples to the codec's 48 kHz stereo: channel mapping, then linear interpolation whose
// fractional read position carries over between calls so the output stays continuous across packets.
class StereoResampler {
public:
    static constexpr int kOutputRate = 48000;

    // Appends one stereo frame per input frame of `samples` (interleaved, `channels` per frame): the first
    // two channels as left and right, a mono sample as both; further channels are dropped.
    static void appendStereo(const std::vector<float>& samples, int channels, std::vector<float>& stereo);

    // Resamples interleaved stereo `input` at `inputRate` onto `output`, starting at `position` (in input
    // frames). Consumed input frames are removed; the last one is kept for the next call.
    static void resampleTo48k(std::vector<float>& input, int inputRate, double& position,
                              std::vector<float>& output);
};

} // namespace quor
