#pragma once

#include "media/LoopbackAudioSource.h"

#include <QString>
#include <memory>
#include <vector>

namespace quor {

// Captures everything the default output device plays and hands it out as interleaved 32-bit float samples
// in the device's own rate and channel count. On Linux the loopback is the PulseAudio monitor source of the
// default sink (PulseMonitorSource). Owned and used by the Host's system-sound thread only.
class WasapiLoopbackCapture {
public:
    // Without a source the capture records the default PulseAudio sink.
    explicit WasapiLoopbackCapture(std::unique_ptr<LoopbackAudioSource> source = nullptr);
    ~WasapiLoopbackCapture();
    WasapiLoopbackCapture(const WasapiLoopbackCapture&) = delete;
    WasapiLoopbackCapture& operator=(const WasapiLoopbackCapture&) = delete;

    bool open(QString& error);
    // Replaces `samples` with every packet that is waiting, converted to float; never blocks.
    bool readPackets(std::vector<float>& samples, QString& error);
    int channelCount() const;
    int sampleRate() const;
    void close();

private:
    bool appendPacket(const LoopbackAudioSource::Packet& packet, std::vector<float>& samples, QString& error);

    std::unique_ptr<LoopbackAudioSource> source_;
    LoopbackAudioSource::Format format_;
    bool hasFormat_ = false;
    bool isFloat_ = false;
    bool started_ = false;
};

} // namespace quor
