#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

struct OpusDecoder;

namespace quor {

// Turns one 20 ms Opus packet back into 48 kHz interleaved stereo floats, or synthesises 20 ms of loss
// concealment for a packet that never came. Used by the one thread that created it; it does not lock.
class OpusAudioDecoder {
public:
    static constexpr int kSampleRate = 48000;
    static constexpr int kChannels = 2;
    static constexpr int kFrameSamplesPerChannel = 960;

    OpusAudioDecoder() = default;
    ~OpusAudioDecoder();
    OpusAudioDecoder(const OpusAudioDecoder&) = delete;
    OpusAudioDecoder& operator=(const OpusAudioDecoder&) = delete;

    bool create(QString& error);
    bool decode(const QByteArray& packet, std::vector<float>& pcm, QString& error);
    bool concealLoss(std::vector<float>& pcm, QString& error);

private:
    void destroy();

    OpusDecoder* decoder_ = nullptr;
};

} // namespace quor
