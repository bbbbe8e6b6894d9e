#pragma once

#include "media/AudioJitterBuffer.h"
#include "media/OpusAudioDecoder.h"
#include "transport/EncodedAudioFrame.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

class QAudioSink;
class QIODevice;

namespace quor {

// Plays the room's sound on a Viewer: a small jitter buffer ordered by sequence, Opus decoding with loss
// concealment, and a push-mode QAudioSink on the default output at 48 kHz stereo. Everything runs on the main
// thread; a 5 ms timer moves at most one 20 ms frame per tick into the sink.
class ViewerAudioPipeline : public QObject {
    Q_OBJECT

public:
    explicit ViewerAudioPipeline(QObject* parent = nullptr);
    ~ViewerAudioPipeline() override;

    bool start();
    void stop();
    // Clamped to 60..140 ms; read again at the next frame or tick.
    void setTargetBufferMs(int ms);

    // One frame's samples in the sink's format: float bytes as they are, or signed 16-bit values limited to
    // -1..1, scaled by 32767 and truncated toward zero.
    static QByteArray toSinkPcm(const std::vector<float>& samples, bool floatOutput);

public Q_SLOTS:
    void submitFrame(quor::EncodedAudioFrame frame);

Q_SIGNALS:
    void pipelineStarted(QString description);
    void pipelineError(QString message);

private:
    void pump();
    void appendPcm(const std::vector<float>& samples);
    void writeToSink();

    std::unique_ptr<OpusAudioDecoder> decoder_;
    QAudioSink* sink_ = nullptr;
    QIODevice* sinkDevice_ = nullptr;
    QTimer pumpTimer_;
    AudioJitterBuffer jitterBuffer_;
    QByteArray pendingPcm_;
    qint64 pendingOffset_ = 0;
    bool floatOutput_ = true;
    std::vector<float> pcm_;
};

} // namespace quor
