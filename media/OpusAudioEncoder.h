#pragma once

#include "transport/EncodedAudioFrame.h"

#include <QString>
#include <cstdint>

struct OpusEncoder;

namespace quor {

// Turns 20 ms of 48 kHz interleaved stereo float samples into one Opus packet. Used by the one thread that
// created it (the Host's system-sound thread); it does not lock.
class OpusAudioEncoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamplesPerChannel = 960; // 20 ms at 48 kHz
    static constexpr int kMaxPacketBytes = 1275;        // largest Opus packet of one frame

    OpusAudioEncoder() = default;
    ~OpusAudioEncoder();
    OpusAudioEncoder(const OpusAudioEncoder&) = delete;
    OpusAudioEncoder& operator=(const OpusAudioEncoder&) = delete;

    // Replaces any existing encoder; packet numbering starts again at 0.
    bool create(int bitrateKbps, QString& error);
    // `pcm` holds 960 interleaved stereo samples (1920 floats). Sets data, sequence, samplesPerChannel and
    // channels of `frame`; the timestamp is the caller's.
    bool encode(const float* pcm, EncodedAudioFrame& frame, QString& error);

private:
    void destroy();

    OpusEncoder* encoder_ = nullptr;
    quint32 nextSequence_ = 0;
};

} // namespace quor
