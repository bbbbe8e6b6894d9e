/*
 * Builds and measures test audio: it generates an interleaved sine, extracts one channel, and
 * estimates the frequency, RMS level, loud stretch and longest near-silent run of a mono signal.
 * The measuring functions take mono input, so interleaved data goes through channel first.
 */
#include "AudioTestSignals.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quor::test {

std::vector<float> sineWave(double frequency, double amplitude, int sampleRate, int channels, int frames,
                            int firstFrame) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(frames) * channels);
    for (int f = 0; f < frames; ++f) {
        // Time comes from the absolute frame index, so a block starting at firstFrame continues an
        // earlier block without a phase jump.
        const double t = static_cast<double>(firstFrame + f) / sampleRate;
        const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * t));
        for (int c = 0; c < channels; ++c) {
            out.push_back(value);
        }
    }
    return out;
}

std::vector<float> channel(const std::vector<float>& interleaved, int channels, int index) {
    std::vector<float> out;
    // channels must be nonzero, since it is both divisor and stride.
    out.reserve(interleaved.size() / channels);
    for (std::size_t i = static_cast<std::size_t>(index); i < interleaved.size(); i += channels) {
        out.push_back(interleaved[i]);
    }
    return out;
}

double estimateFrequency(const std::vector<float>& mono, int sampleRate) {
    double firstCrossing = -1.0;
    double lastCrossing = -1.0;
    int crossings = 0;
    for (std::size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
            // Linear interpolation between the two samples: -0.2 followed by 0.6 places the
            // crossing a quarter of the way past i - 1.
            const double at = static_cast<double>(i - 1) + mono[i - 1] / (mono[i - 1] - mono[i]);
            if (firstCrossing < 0.0) {
                firstCrossing = at;
            } else {
                // The first crossing is only the reference point, so crossings counts whole
                // periods between the first and last crossings.
                ++crossings;
            }
            lastCrossing = at;
        }
    }
    // With fewer than two rising crossings there is no period to measure.
    if (crossings == 0) {
        return 0.0;
    }
    return crossings * sampleRate / (lastCrossing - firstCrossing);
}

double rmsDb(const std::vector<float>& mono) {
    if (mono.empty()) {
        // -200 dB stands for silence, both for empty input and for an all-zero signal.
        return -200.0;
    }
    double sum = 0.0;
    for (const float s : mono) {
        sum += static_cast<double>(s) * s;
    }
    const double rms = std::sqrt(sum / static_cast<double>(mono.size()));
    return rms > 0.0 ? 20.0 * std::log10(rms) : -200.0;
}

Span loudSpan(const std::vector<float>& mono, int sampleRate, double thresholdDb) {
    // 10 ms windows, for example 480 samples at 48 kHz; a trailing partial window is ignored.
    const std::size_t window = static_cast<std::size_t>(sampleRate / 100);
    Span span;
    bool inside = false;
    for (std::size_t start = 0; start + window <= mono.size(); start += window) {
        const std::vector<float> block(mono.begin() + static_cast<std::ptrdiff_t>(start),
                                       mono.begin() + static_cast<std::ptrdiff_t>(start + window));
        const bool loud = rmsDb(block) > thresholdDb;
        if (loud && !inside) {
            span.first = start;
            inside = true;
        }
        if (loud) {
            // last moves to the end of every loud window, so quiet windows between loud ones still
            // fall inside the span.
            span.last = start + window;
        }
    }
    return span;
}

std::size_t longestQuietRun(const std::vector<float>& mono, std::size_t first, std::size_t last,
                            float floor) {
    std::size_t longest = 0;
    std::size_t run = 0;
    // The range is clamped to the signal length; any sample at or above floor resets the run.
    for (std::size_t i = first; i < std::min(last, mono.size()); ++i) {
        run = std::fabs(mono[i]) < floor ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

} // namespace quor::test
