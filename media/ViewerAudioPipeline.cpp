/*
 * Plays received Opus audio through a push-mode sink. submitFrame hands frames to the jitter
 * buffer, and a 5 ms timer calls pump. pump first drains the bytes still pending, then takes the
 * buffer's next step (wait, conceal or decode) and converts the samples to the sink's format. Only
 * one frame of PCM is pending at a time, so a new frame is decoded only after the sink has taken
 * all of the previous one. start picks the format and creates the decoder and sink; stop releases
 * them and runs before every start and on destruction.
 */
#include "media/ViewerAudioPipeline.h"

#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace quor {
namespace {

constexpr int kPumpIntervalMs = 5;
constexpr int kSampleRate = 48000;
constexpr int kChannels = 2;

// 200 ms of 48 kHz stereo absorbs the main thread's timer jitter.
qsizetype sinkBufferBytes(QAudioFormat::SampleFormat format) {
    // 200 ms of 48 kHz stereo is 48000 × 0.2 × 2 = 19200 samples, so 4-byte formats need 76800
    // bytes, 16-bit 38400 and 8-bit 19200; any other format gets 0.
    switch (format) {
    case QAudioFormat::Float:
    case QAudioFormat::Int32:
        return 76800;
    case QAudioFormat::Int16:
        return 38400;
    case QAudioFormat::UInt8:
        return 19200;
    default:
        return 0;
    }
}

} // namespace

ViewerAudioPipeline::ViewerAudioPipeline(QObject* parent)
    : QObject(parent) {
    pumpTimer_.setInterval(kPumpIntervalMs);
    connect(&pumpTimer_, &QTimer::timeout, this, &ViewerAudioPipeline::pump);
}

ViewerAudioPipeline::~ViewerAudioPipeline() {
    stop();
}

void ViewerAudioPipeline::setTargetBufferMs(int ms) {
    jitterBuffer_.setTargetBufferMs(ms);
}

bool ViewerAudioPipeline::start() {
    // Stopping first lets start be called while running. The decoder is stored only after a usable
    // format is found, so an early failure leaves the pipeline stopped.
    stop();
    auto decoder = std::make_unique<OpusAudioDecoder>();
    QString error;
    if (!decoder->create(error)) {
        Q_EMIT pipelineError(error);
        return false;
    }
    const QAudioDevice device = QMediaDevices::defaultAudioOutput();
    if (device.isNull()) {
        Q_EMIT pipelineError(tr("未找到可用的音频输出设备"));
        return false;
    }
    QAudioFormat format;
    format.setSampleRate(kSampleRate);
    format.setChannelCount(kChannels);
    format.setSampleFormat(QAudioFormat::Float);
    floatOutput_ = true;
    // Float is tried first and then 16-bit; floatOutput_ tells toSinkPcm which conversion to
    // apply.
    if (!device.isFormatSupported(format)) {
        format.setSampleFormat(QAudioFormat::Int16);
        floatOutput_ = false;
        if (!device.isFormatSupported(format)) {
            // Restored to the value stop leaves, so a failed start matches a stopped pipeline.
            floatOutput_ = true;
            Q_EMIT pipelineError(tr("默认音频设备不支持 48 kHz 立体声输出"));
            return false;
        }
    }
    decoder_ = std::move(decoder);
    sink_ = new QAudioSink(device, format, this);
    sink_->setBufferSize(sinkBufferBytes(format.sampleFormat()));
    sinkDevice_ = sink_->start();
    if (!sinkDevice_) {
        Q_EMIT pipelineError(tr("无法启动默认音频输出设备"));
        stop();
        return false;
    }
    pumpTimer_.start();
    Q_EMIT pipelineStarted(tr("Opus 48 kHz 立体声，约 60 ms 缓冲"));
    return true;
}

void ViewerAudioPipeline::stop() {
    pumpTimer_.stop();
    if (sink_) {
        sink_->stop();
        delete sink_;
        sink_ = nullptr;
    }
    sinkDevice_ = nullptr;
    decoder_.reset();
    jitterBuffer_.reset();
    pendingPcm_.clear();
    pendingOffset_ = 0;
    floatOutput_ = true;
}

void ViewerAudioPipeline::submitFrame(quor::EncodedAudioFrame frame) {
    // Frames arriving while no sink is open are discarded, not buffered.
    if (!sink_ || !sinkDevice_) {
        return;
    }
    jitterBuffer_.insert(frame);
}

void ViewerAudioPipeline::pump() {
    if (!sink_ || !sinkDevice_) {
        return;
    }
    writeToSink();
    // Leftover bytes from the last frame hold off decoding, which bounds the PCM waiting for the
    // sink to one frame.
    if (pendingOffset_ < pendingPcm_.size()) {
        return;
    }
    EncodedAudioFrame frame;
    const AudioJitterBuffer::Step step = jitterBuffer_.next(frame);
    if (step == AudioJitterBuffer::Step::Wait) {
        return;
    }
    QString error;
    if (step == AudioJitterBuffer::Step::Conceal) {
        if (decoder_->concealLoss(pcm_, error)) {
            // The jitter buffer is told only after concealment actually produced samples.
            jitterBuffer_.concealed();
            appendPcm(pcm_);
            writeToSink();
            return;
        }
        // A failed concealment goes unreported: the lowest buffered frame is played instead.
        if (!jitterBuffer_.takeLowest(frame)) {
            return;
        }
    }
    if (decoder_->decode(frame.data, pcm_, error)) {
        appendPcm(pcm_);
        writeToSink();
    } else {
        Q_EMIT pipelineError(error);
    }
}

QByteArray ViewerAudioPipeline::toSinkPcm(const std::vector<float>& samples, bool floatOutput) {
    if (floatOutput) {
        return QByteArray(reinterpret_cast<const char*>(samples.data()),
                          static_cast<qsizetype>(samples.size() * sizeof(float)));
    }
    QByteArray bytes(static_cast<qsizetype>(samples.size() * sizeof(qint16)), Qt::Uninitialized);
    char* out = bytes.data();
    for (const float sample : samples) {
        // NaN has no integer value; it plays as silence.
        const float limited = std::isnan(sample) ? 0.0f : std::max(std::min(sample, 1.0f), -1.0f);
        // Truncates toward zero: 0.5 becomes 16383 and -1.0 becomes -32767.
        const auto value = static_cast<qint16>(limited * 32767.0f);
        // memcpy stores into the byte array at any alignment, in native byte order.
        std::memcpy(out, &value, sizeof(value));
        out += sizeof(value);
    }
    return bytes;
}

void ViewerAudioPipeline::appendPcm(const std::vector<float>& samples) {
    // Replaces rather than appends, because pump calls this only once the previous buffer has been
    // written in full.
    pendingPcm_ = toSinkPcm(samples, floatOutput_);
    pendingOffset_ = 0;
}

void ViewerAudioPipeline::writeToSink() {
    if (!sinkDevice_ || pendingOffset_ >= pendingPcm_.size()) {
        return;
    }
    const qsizetype free = sink_->bytesFree();
    if (free <= 0) {
        return;
    }
    // Only the sink's free space is offered. For example, a 20 ms float frame of 7680 bytes with
    // 4096 free writes 4096 now and 3584 on later ticks.
    const qint64 chunk = std::min<qint64>(pendingPcm_.size() - pendingOffset_, free);
    const qint64 written = sinkDevice_->write(pendingPcm_.constData() + pendingOffset_, chunk);
    if (written > 0) {
        pendingOffset_ += written;
    }
    // Once fully written, the buffer is cleared so the next pump may decode a new frame.
    if (pendingOffset_ >= pendingPcm_.size()) {
        pendingPcm_.clear();
        pendingOffset_ = 0;
    }
}

} // namespace quor
