#pragma once

#include "media/LoopbackAudioSource.h"
#include "transport/EncodedAudioFrame.h"

#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

namespace quor {

// Captures the Host's system sound, brings it to 48 kHz stereo, cuts it into 20 ms frames and encodes them
// to Opus on a worker thread of its own. The object lives on the main thread; every signal is emitted on the
// worker thread, so receivers there get them queued.
class HostAudioPipeline : public QObject {
    Q_OBJECT

public:
    using SourceFactory = std::function<std::unique_ptr<LoopbackAudioSource>()>;

    explicit HostAudioPipeline(QObject* parent = nullptr);
    ~HostAudioPipeline() override;

    // Stops a running worker first. True only says the worker started: device and encoder failures arrive
    // later as pipelineError.
    bool start(int bitrateKbps);
    void stop();

    // Where the worker takes its sound source from; the default records the PulseAudio default sink. Takes
    // effect at the next start().
    void setSourceFactory(SourceFactory factory);

Q_SIGNALS:
    void frameEncoded(quor::EncodedAudioFrame frame);
    void pipelineStarted(QString description);
    void pipelineError(QString message);
    void pipelineStopped();

private:
    void run(std::stop_token stop, int bitrateKbps, SourceFactory factory);

    SourceFactory sourceFactory_;
    std::jthread worker_;
};

} // namespace quor
