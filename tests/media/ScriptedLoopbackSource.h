#pragma once

#include "media/LoopbackAudioSource.h"

#include <QString>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace quor::test {

// A loopback source that plays back a fixed script: a format, packets that are all waiting at the first
// read, and failures at chosen steps. Stands in for the sound server where a format or a failure cannot be
// produced by a real one.
struct LoopbackScript {
    LoopbackAudioSource::Format format{LoopbackAudioSource::SampleKind::Float, 32, 2, 48000};
    struct ScriptedPacket {
        std::vector<std::uint8_t> bytes;
        int frames = 0;
        bool silent = false;
    };
    std::vector<ScriptedPacket> packets;
    QString openError;  // non-empty: openDevice fails with it
    QString startError; // non-empty: startStream fails with it
    QString readError;  // non-empty: reads fail once the packets are gone and one read found nothing

    void addFloatPacket(const std::vector<float>& samples);
    void addInt16Packet(const std::vector<std::int16_t>& samples);
    void addInt32Packet(const std::vector<std::int32_t>& samples);
    void addSilentPacket(int frames);
};

class ScriptedLoopbackSource final : public LoopbackAudioSource {
public:
    explicit ScriptedLoopbackSource(LoopbackScript script);

    bool openDevice(Format& format, QString& error) override;
    bool startStream(QString& error) override;
    bool nextPacket(Packet& packet, QString& error) override;
    void releasePacket() override;
    void close() override;

    int closeCount() const { return closeCount_; }

private:
    LoopbackScript script_;
    std::deque<LoopbackScript::ScriptedPacket> waiting_;
    bool holding_ = false;
    bool idleReported_ = false;
    int closeCount_ = 0;
};

} // namespace quor::test
