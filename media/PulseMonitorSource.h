#pragma once

#include "media/LoopbackAudioSource.h"

#include <QByteArray>
#include <chrono>
#include <pulse/channelmap.h>
#include <pulse/sample.h>

struct pa_context;
struct pa_mainloop;
struct pa_operation;
struct pa_stream;

namespace quor {

// Records what the default PulseAudio sink plays, through the sink's monitor source. The client runs its own
// main loop on the capture thread and is only ever iterated without blocking (open waits with a deadline), so
// a vanished or silent server can never stall the thread. Works on PipeWire through pipewire-pulse.
class PulseMonitorSource final : public LoopbackAudioSource {
public:
    // An empty `sourceName` records the monitor of the server's default sink.
    explicit PulseMonitorSource(QByteArray sourceName = {},
                                std::chrono::milliseconds connectTimeout = std::chrono::milliseconds(3000));
    ~PulseMonitorSource() override;
    PulseMonitorSource(const PulseMonitorSource&) = delete;
    PulseMonitorSource& operator=(const PulseMonitorSource&) = delete;

    bool openDevice(Format& format, QString& error) override;
    bool startStream(QString& error) override;
    bool nextPacket(Packet& packet, QString& error) override;
    void releasePacket() override;
    void close() override;

private:
    bool connectContext(QString& error);
    bool findSource(QString& error);
    bool waitForOperation(pa_operation* operation);
    bool waitForStreamReady();
    bool iterateUntil(std::chrono::steady_clock::time_point deadline);
    bool dispatchPending();
    int contextError() const;

    QByteArray requestedSource_;
    std::chrono::milliseconds connectTimeout_;
    pa_mainloop* mainloop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    QByteArray sourceName_;
    QByteArray defaultSink_;
    pa_sample_spec sourceSpec_{};
    pa_sample_spec streamSpec_{};
    pa_channel_map channelMap_{};
    bool lookupOk_ = false;
    bool peeked_ = false;
    std::size_t frameBytes_ = 0;
};

} // namespace quor
