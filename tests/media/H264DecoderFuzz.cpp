// Feeds arbitrary bytes to the H.264 decoder as access units. The first byte chooses how the input is
// cut into access units, so runs of several damaged units reach the decoder's state as well.
#include "media/MfH264Decoder.h"

#include <QCoreApplication>
#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    static quor::MfH264Decoder decoder;
    QString error;
    if (!decoder.create(176, 144, 30, error))
        return 0;
    const size_t piece = 16 + static_cast<size_t>(data[0]) * 64;
    quor::DecodedVideoFrame result;
    for (size_t offset = 1; offset < size; offset += piece) {
        quor::EncodedVideoFrame frame;
        const size_t length = std::min(piece, size - offset);
        frame.data = QByteArray(reinterpret_cast<const char*>(data + offset), static_cast<qsizetype>(length));
        decoder.decode(frame, result, error);
        if (result.hasImage && (result.image.isNull() || result.image.width() <= 0))
            __builtin_trap();
    }
    return 0;
}
