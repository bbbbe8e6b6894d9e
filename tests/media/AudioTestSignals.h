#pragma once

#include <cstdint>
#include <vector>

namespace quor::test {

// Interleaved samples of a sine of `frequency` Hz and peak `amplitude` in every channel.
std::vector<float> sineWave(double frequency, double amplitude, int sampleRate, int channels, int frames,
                            int firstFrame = 0);

// One channel out of interleaved samples.
std::vector<float> channel(const std::vector<float>& interleaved, int channels, int index);

// Frequency from the spacing of rising zero crossings (interpolated), over the whole signal.
double estimateFrequency(const std::vector<float>& mono, int sampleRate);

// RMS level in dB relative to full scale (a full-scale sine is -3.01 dB).
double rmsDb(const std::vector<float>& mono);

// [first, last) of the stretch where the signal's 10 ms RMS stays above `thresholdDb`; {0, 0} if none.
struct Span {
    std::size_t first = 0;
    std::size_t last = 0;
};
Span loudSpan(const std::vector<float>& mono, int sampleRate, double thresholdDb);

// Longest run of samples whose magnitude stays below `floor` inside [first, last).
std::size_t longestQuietRun(const std::vector<float>& mono, std::size_t first, std::size_t last, float floor);

} // namespace quor::test
