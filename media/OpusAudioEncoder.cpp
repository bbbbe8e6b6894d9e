/*
 * Wraps one libopus encoder set up for low-delay music at a caller-chosen bitrate. create must
 * succeed before encode. Each successful encode yields one packet of 960 samples per channel with
 * the next sequence number.
 */
#include "media/OpusAudioEncoder.h"

#include <QCoreApplication>
#include <opus.h>

namespace quor {

OpusAudioEncoder::~OpusAudioEncoder() {
    destroy();
}

void OpusAudioEncoder::destroy() {
    if (encoder_) {
        opus_encoder_destroy(encoder_);
        encoder_ = nullptr;
    }
}

bool OpusAudioEncoder::create(int bitrateKbps, QString& error) {
    destroy();
    // Numbering restarts even if creation then fails.
    nextSequence_ = 0;
    int result = OPUS_OK;
    OpusEncoder* created =
        opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &result);
    if (result != OPUS_OK || !created) {
        if (created) {
            opus_encoder_destroy(created);
        }
        error = QCoreApplication::translate("quor::OpusAudioEncoder", "创建 Opus 编码器失败：%1")
                    .arg(QString::fromLatin1(opus_strerror(result)));
        return false;
    }
    encoder_ = created;
    // A setting the library refuses leaves its default in place; the stream still works.
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(bitrateKbps * 1000));
    opus_encoder_ctl(encoder_, OPUS_SET_VBR(1));
    opus_encoder_ctl(encoder_, OPUS_SET_COMPLEXITY(7));
    opus_encoder_ctl(encoder_, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
    error.clear();
    return true;
}

bool OpusAudioEncoder::encode(const float* pcm, EncodedAudioFrame& frame, QString& error) {
    if (!encoder_ || !pcm) {
        error = QCoreApplication::translate("quor::OpusAudioEncoder", "Opus 编码器或输入无效");
        return false;
    }
    // Sized for the largest single-frame packet, so the library never runs short of room.
    QByteArray packet(kMaxPacketBytes, Qt::Uninitialized);
    const opus_int32 written =
        opus_encode_float(encoder_, pcm, kFrameSamplesPerChannel,
                          reinterpret_cast<unsigned char*>(packet.data()), kMaxPacketBytes);
    if (written < 0) {
        error = QCoreApplication::translate("quor::OpusAudioEncoder", "Opus 编码失败：%1")
                    .arg(QString::fromLatin1(opus_strerror(written)));
        return false;
    }
    // Cut to the bytes actually written. At 64 kbps, for example, a 20 ms packet averages 160
    // bytes, though VBR varies it.
    packet.truncate(written);
    frame.data = packet;
    // The sequence advances only after a successful encode, so failed calls leave no gap in
    // numbering.
    frame.sequence = nextSequence_++;
    frame.samplesPerChannel = kFrameSamplesPerChannel;
    frame.channels = kChannels;
    error.clear();
    return true;
}

} // namespace quor
