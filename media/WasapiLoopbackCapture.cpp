/*
 * Wraps a LoopbackAudioSource. open asks the source for its device format, checks it and starts
 * the stream. readPackets then drains every waiting packet through appendPacket, which converts
 * 32-bit float, 16-bit integer or 32-bit integer samples into interleaved floats. close returns
 * everything to the unopened state; the destructor and every failure path of open call it.
 */
#include "media/WasapiLoopbackCapture.h"

#include "media/PulseMonitorSource.h"

#include <QCoreApplication>
#include <cstring>

namespace quor {

WasapiLoopbackCapture::WasapiLoopbackCapture(std::unique_ptr<LoopbackAudioSource> source)
    : source_(source ? std::move(source) : std::make_unique<PulseMonitorSource>()) {}

WasapiLoopbackCapture::~WasapiLoopbackCapture() {
    close();
}

bool WasapiLoopbackCapture::open(QString& error) {
    // Closing first lets open be called again on an already open capture.
    close();
    LoopbackAudioSource::Format format;
    if (!source_->openDevice(format, error)) {
        close();
        return false;
    }
    format_ = format;
    hasFormat_ = true;
    // A format without a rate or channels could not be framed or resampled at all.
    if ((format.kind != LoopbackAudioSource::SampleKind::Float &&
         format.kind != LoopbackAudioSource::SampleKind::Integer) ||
        format.sampleRate < 1 || format.channels < 1) {
        error = QCoreApplication::translate("quor::WasapiLoopbackCapture", "系统输出音频格式不受支持");
        close();
        return false;
    }
    isFloat_ = format.kind == LoopbackAudioSource::SampleKind::Float;
    if (!source_->startStream(error)) {
        close();
        return false;
    }
    // readPackets refuses to run until both started_ and hasFormat_ are set.
    started_ = true;
    error.clear();
    return true;
}

bool WasapiLoopbackCapture::readPackets(std::vector<float>& samples, QString& error) {
    // On failure, `samples` keeps the packets converted before the failing one.
    samples.clear();
    if (!started_ || !hasFormat_) {
        error = QCoreApplication::translate("quor::WasapiLoopbackCapture", "PulseAudio 监视源尚未初始化");
        return false;
    }
    for (;;) {
        LoopbackAudioSource::Packet packet;
        if (!source_->nextPacket(packet, error)) {
            return false;
        }
        // A packet with no frames means nothing more is waiting, so the call ends successfully.
        if (packet.frames <= 0) {
            error.clear();
            return true;
        }
        const bool converted = appendPacket(packet, samples, error);
        // The packet is released whether or not conversion succeeded, before any error is
        // returned.
        source_->releasePacket();
        if (!converted) {
            return false;
        }
    }
}

bool WasapiLoopbackCapture::appendPacket(const LoopbackAudioSource::Packet& packet,
                                         std::vector<float>& samples, QString& error) {
    // Interleaved sample count: for example, 480 frames of 2 channels give 960 floats.
    const std::size_t count =
        static_cast<std::size_t>(packet.frames) * static_cast<std::size_t>(format_.channels);
    const int bits = format_.bitsPerSample;
    // Silent or data-less packets skip the bit-depth check and become zeros.
    const bool silent = packet.silent || !packet.data;
    // Accepted layouts are 32-bit float, 16-bit and 32-bit integer.
    if (!silent && !(isFloat_ && bits == 32) && bits != 16 && !(!isFloat_ && bits == 32)) {
        error = QCoreApplication::translate("quor::WasapiLoopbackCapture", "系统输出位深不受支持：%1 bit")
                    .arg(bits);
        return false;
    }
    const std::size_t offset = samples.size();
    // The new tail is zero-filled, and that is the whole output for a silent packet.
    samples.resize(offset + count, 0.0f);
    if (silent) {
        return true;
    }
    float* out = samples.data() + offset;
    const std::uint8_t* in = packet.data;
    if (isFloat_ && bits == 32) {
        std::memcpy(out, in, count * sizeof(float));
    } else if (bits == 16) {
        for (std::size_t i = 0; i < count; ++i) {
            std::int16_t value;
            // memcpy reads each sample without assuming the packet buffer is aligned.
            std::memcpy(&value, in + i * sizeof(value), sizeof(value));
            // Scales into [-1, 1): -32768 becomes -1.0 and 32767 becomes about 0.99997.
            out[i] = static_cast<float>(value) * (1.0f / 32768.0f);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            std::int32_t value;
            std::memcpy(&value, in + i * sizeof(value), sizeof(value));
            // The product is formed in double because float cannot hold every 32-bit value
            // exactly; 2147483647 maps just under 1.0.
            out[i] = static_cast<float>(static_cast<double>(value) * (1.0 / 2147483648.0));
        }
    }
    return true;
}

int WasapiLoopbackCapture::channelCount() const {
    // Reads 0 until open has succeeded and again after close.
    return hasFormat_ ? format_.channels : 0;
}

int WasapiLoopbackCapture::sampleRate() const {
    return hasFormat_ ? format_.sampleRate : 0;
}

void WasapiLoopbackCapture::close() {
    started_ = false;
    source_->close();
    hasFormat_ = false;
    format_ = {};
}

} // namespace quor
