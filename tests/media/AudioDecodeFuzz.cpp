// Received audio frames come straight from the network: any bytes and any sequence numbers must go through
// the jitter buffer and the decoder without a crash and never yield more than one 20 ms frame.
#include "media/AudioJitterBuffer.h"
#include "media/OpusAudioDecoder.h"
#include "media/ViewerAudioPipeline.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quor::OpusAudioDecoder decoder;
    QString error;
    if (!decoder.create(error)) {
        return 0;
    }
    quor::AudioJitterBuffer buffer;
    std::vector<float> pcm;
    quint32 sequence = 0;
    std::size_t at = 0;
    // Each record: one byte of sequence step (signed), one byte of length, then the packet.
    while (at + 2 <= size) {
        sequence += static_cast<quint32>(static_cast<std::int8_t>(data[at]));
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        quor::EncodedAudioFrame frame;
        frame.sequence = sequence;
        frame.data = QByteArray(reinterpret_cast<const char*>(data + at + 2), static_cast<qsizetype>(length));
        at += 2 + length;
        buffer.insert(frame);
        quor::EncodedAudioFrame next;
        bool produced = false;
        switch (buffer.next(next)) {
        case quor::AudioJitterBuffer::Step::Wait:
            break;
        case quor::AudioJitterBuffer::Step::Conceal:
            produced = decoder.concealLoss(pcm, error);
            if (produced) {
                buffer.concealed();
            }
            break;
        case quor::AudioJitterBuffer::Step::Play:
            produced = decoder.decode(next.data, pcm, error);
            break;
        }
        if (produced && (pcm.size() > 1920 || pcm.size() % 2 != 0)) {
            std::abort();
        }
        if (produced) {
            const QByteArray bytes = quor::ViewerAudioPipeline::toSinkPcm(pcm, at % 2 == 0);
            if (bytes.size() > 1920 * 4) {
                std::abort();
            }
        }
        if (buffer.size() > buffer.capacity()) {
            std::abort();
        }
    }
    return 0;
}
