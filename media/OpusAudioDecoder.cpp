/*
 * Wraps one libopus decoder for 48 kHz stereo. create builds it and replaces any earlier one.
 * decode turns a packet into interleaved floats, and concealLoss asks the library to fill a gap.
 * Both write into a caller-owned vector through finishDecode, which grows it to one 20 ms frame
 * before the call and cuts it to what was written afterwards, or empties it on failure.
 */
#include "media/OpusAudioDecoder.h"

#include <QCoreApplication>
#include <opus.h>

namespace quor {
namespace {

// 960 samples × 2 channels = 1920 floats for one 20 ms frame.
constexpr std::size_t kFrameFloats = OpusAudioDecoder::kFrameSamplesPerChannel * OpusAudioDecoder::kChannels;

QString libraryText(int code) {
    return QString::fromLatin1(opus_strerror(code));
}

// The result of one opus_decode_float call: the samples it wrote, or the failure worded with `failure`.
bool finishDecode(int samples, const QString& failure, std::vector<float>& pcm, QString& error) {
    // A negative count is a libopus error code, turned into its library text.
    if (samples < 0) {
        error = failure.arg(libraryText(samples));
        pcm.clear();
        return false;
    }
    // Trims to what was written. For example, a 10 ms packet yields 480 samples per channel, so
    // the vector ends at 960 floats; the next call grows it back first.
    pcm.resize(static_cast<std::size_t>(samples) * OpusAudioDecoder::kChannels);
    error.clear();
    return true;
}

} // namespace

OpusAudioDecoder::~OpusAudioDecoder() {
    destroy();
}

void OpusAudioDecoder::destroy() {
    if (decoder_) {
        opus_decoder_destroy(decoder_);
        decoder_ = nullptr;
    }
}

bool OpusAudioDecoder::create(QString& error) {
    destroy();
    int result = OPUS_OK;
    OpusDecoder* created = opus_decoder_create(kSampleRate, kChannels, &result);
    // Both the result code and the pointer are checked; a pointer returned alongside an error is
    // freed.
    if (result != OPUS_OK || !created) {
        if (created) {
            opus_decoder_destroy(created);
        }
        error = QCoreApplication::translate("quor::OpusAudioDecoder", "创建 Opus 解码器失败：%1")
                    .arg(libraryText(result));
        return false;
    }
    decoder_ = created;
    error.clear();
    return true;
}

bool OpusAudioDecoder::decode(const QByteArray& packet, std::vector<float>& pcm, QString& error) {
    // An empty packet is refused rather than treated as loss; a gap must be filled through
    // concealLoss.
    if (!decoder_ || packet.isEmpty()) {
        error = QCoreApplication::translate("quor::OpusAudioDecoder", "Opus 解码器或输入无效");
        return false;
    }
    if (pcm.size() < kFrameFloats) {
        pcm.resize(kFrameFloats, 0.0f);
    }
    // The output holds exactly one 20 ms frame: a packet that claims more than 960 samples per channel is
    // refused by the library instead of overrunning the buffer.
    const int samples =
        opus_decode_float(decoder_, reinterpret_cast<const unsigned char*>(packet.constData()),
                          static_cast<opus_int32>(packet.size()), pcm.data(), kFrameSamplesPerChannel, 0);
    return finishDecode(samples, QCoreApplication::translate("quor::OpusAudioDecoder", "Opus 解码失败：%1"),
                        pcm, error);
}

bool OpusAudioDecoder::concealLoss(std::vector<float>& pcm, QString& error) {
    if (!decoder_) {
        error = QCoreApplication::translate("quor::OpusAudioDecoder", "Opus 解码器无效");
        return false;
    }
    if (pcm.size() < kFrameFloats) {
        pcm.resize(kFrameFloats, 0.0f);
    }
    // A null packet of length 0 makes libopus synthesise concealment for the requested 960 samples
    // per channel from its current state.
    const int samples = opus_decode_float(decoder_, nullptr, 0, pcm.data(), kFrameSamplesPerChannel, 0);
    return finishDecode(
        samples, QCoreApplication::translate("quor::OpusAudioDecoder", "Opus 丢包隐藏失败：%1"), pcm, error);
}

} // namespace quor
