#pragma once

#include <QString>
#include <cstdint>

namespace quor {

// The system-sound source behind WasapiLoopbackCapture. The capture facade keeps the sample conversions and
// the error wording; a source only reaches the sound server. Tests put a scripted source here to produce
// formats and failures that a real server cannot be made to show. Lives on the capture thread.
class LoopbackAudioSource {
public:
    enum class SampleKind { Float, Integer, Other };

    struct Format {
        SampleKind kind = SampleKind::Other;
        int bitsPerSample = 0;
        int channels = 0;
        int sampleRate = 0;
    };

    // One block of captured frames. `data` stays valid until releasePacket(); a null `data` or `silent`
    // means the server had no samples for this stretch and it counts as silence of `frames` frames.
    struct Packet {
        const std::uint8_t* data = nullptr;
        int frames = 0;
        bool silent = false;
    };

    virtual ~LoopbackAudioSource() = default;

    // Connects to the sound server and finds the default output's loopback; `error` is the full user text.
    virtual bool openDevice(Format& format, QString& error) = 0;
    // Starts delivering samples in the format openDevice() reported.
    virtual bool startStream(QString& error) = 0;
    // Never blocks: a packet with 0 frames means nothing is waiting.
    virtual bool nextPacket(Packet& packet, QString& error) = 0;
    // Gives back the packet that nextPacket() returned last.
    virtual void releasePacket() = 0;
    virtual void close() = 0;
};

} // namespace quor
