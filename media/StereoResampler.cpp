/*
 * Converts captured audio to 48 kHz stereo in two stateless steps. appendStereo maps interleaved
 * frames of any channel count to stereo pairs. resampleTo48k linearly interpolates those pairs,
 * and the caller keeps the unconsumed input and the fractional read position between calls.
 */
#include "media/StereoResampler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quor {

void StereoResampler::appendStereo(const std::vector<float>& samples, int channels,
                                   std::vector<float>& stereo) {
    if (channels < 1) {
        return;
    }
    const std::size_t c = static_cast<std::size_t>(channels);
    // A trailing partial frame is ignored; e.g. 7 samples with 2 channels give 3 frames.
    const std::size_t frames = samples.size() / c;
    stereo.reserve(stereo.size() + frames * 2);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* frame = samples.data() + f * c;
        stereo.push_back(frame[0]);
        stereo.push_back(c == 1 ? frame[0] : frame[1]);
    }
}

void StereoResampler::resampleTo48k(std::vector<float>& input, int inputRate, double& position,
                                    std::vector<float>& output) {
    // A rate of zero would never advance the read position.
    if (inputRate < 1) {
        return;
    }
    const std::int64_t frames = static_cast<std::int64_t>(input.size() / 2);
    // Input frames advanced per output frame; 44100 Hz gives 0.91875.
    const double step = static_cast<double>(inputRate) / kOutputRate;
    // Each output reads frames i and i+1, so the loop stops before position+1 reaches the end;
    // with 10 frames, positions stay below 9.
    while (static_cast<double>(frames) > position + 1.0) {
        const std::int64_t i = static_cast<std::int64_t>(std::floor(position));
        const float t = static_cast<float>(position - static_cast<double>(i));
        for (std::size_t ch = 0; ch < 2; ++ch) {
            const float a = input[static_cast<std::size_t>(i) * 2 + ch];
            const float b = input[static_cast<std::size_t>(i + 1) * 2 + ch];
            output.push_back(a + (b - a) * t);
        }
        position += step;
    }
    // Whole frames before the read position are erased, but frames-1 caps the drop so at least one
    // frame remains. e.g. position 9.3 over 10 frames drops 9 frames and leaves position 0.3.
    const std::int64_t drop =
        std::min(std::max<std::int64_t>(frames - 1, 0), static_cast<std::int64_t>(std::floor(position)));
    if (drop > 0) {
        input.erase(input.begin(), input.begin() + drop * 2);
        position -= static_cast<double>(drop);
    }
}

} // namespace quor
