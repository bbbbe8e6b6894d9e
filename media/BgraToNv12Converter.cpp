/*
 * Converts a BGRA frame to NV12 either through libyuv's ARGBToNV12 when the sizes match, or
 * through a scalar loop that samples the source by nearest neighbour and writes two luma rows and
 * one interleaved chroma row per pass. sourceColumnOffset_ is kept across calls so the column map
 * is not reallocated each frame.
 */
#include "media/BgraToNv12Converter.h"

#include <algorithm>
#include <cstdint>
#include <libyuv/convert_from_argb.h>

namespace quor {

namespace {

// Black gives (0 + 128) >> 8 = 0, plus 16 = 16; white gives (56100 + 128) >> 8 = 219, plus 16 =
// 235.
inline std::uint8_t lumaOf(int b, int g, int r) {
    return static_cast<std::uint8_t>(std::min(255, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16));
}

inline std::uint8_t clampByte(int v) {
    return static_cast<std::uint8_t>(std::clamp(v, 0, 255));
}

} // namespace

bool BgraToNv12Converter::fastPathApplies(int sourceWidth, int sourceHeight, int targetWidth,
                                          int targetHeight) {
    return sourceWidth == targetWidth && sourceHeight == targetHeight;
}

void BgraToNv12Converter::convertExact(const CapturedFrame& frame, int targetWidth, int targetHeight,
                                       QByteArray& out) {
    const qsizetype lumaSize = qsizetype(targetWidth) * targetHeight;
    out.resize(lumaSize + lumaSize / 2);
    auto* luma = reinterpret_cast<std::uint8_t*>(out.data());
    auto* chroma = luma + lumaSize;
    const auto* source = reinterpret_cast<const std::uint8_t*>(frame.bgra.constData());

    sourceColumnOffset_.resize(std::size_t(targetWidth));
    for (int j = 0; j < targetWidth; ++j) {
        // Column j reads source pixel j × width / targetWidth, in bytes: shrinking 1920 to 960
        // maps column 3 to pixel 6, byte 24.
        sourceColumnOffset_[std::size_t(j)] = int(qint64(j) * frame.width / targetWidth) * 4;
    }
    const int* columns = sourceColumnOffset_.data();

    for (int i = 0; i < targetHeight; i += 2) {
        const std::uint8_t* row0 = source + qint64(i) * frame.height / targetHeight * frame.stride;
        const std::uint8_t* row1 = source + qint64(i + 1) * frame.height / targetHeight * frame.stride;
        std::uint8_t* y0 = luma + qsizetype(i) * targetWidth;
        std::uint8_t* y1 = y0 + targetWidth;
        std::uint8_t* uv = chroma + qsizetype(i / 2) * targetWidth;
        for (int j = 0; j < targetWidth; j += 2) {
            const std::uint8_t* a = row0 + columns[j];
            const std::uint8_t* b = row0 + columns[j + 1];
            const std::uint8_t* c = row1 + columns[j];
            const std::uint8_t* d = row1 + columns[j + 1];
            y0[j] = lumaOf(a[0], a[1], a[2]);
            y0[j + 1] = lumaOf(b[0], b[1], b[2]);
            y1[j] = lumaOf(c[0], c[1], c[2]);
            y1[j + 1] = lumaOf(d[0], d[1], d[2]);
            // One U and one V per 2 × 2 block from the truncated average of its four pixels. A
            // pure red block gives U = ((-9690 + 128) >> 8) + 128 = 90 and V = ((28560 + 128) >>
            // 8) + 128 = 240.
            const int blue = (a[0] + b[0] + c[0] + d[0]) >> 2;
            const int green = (a[1] + b[1] + c[1] + d[1]) >> 2;
            const int red = (a[2] + b[2] + c[2] + d[2]) >> 2;
            // Right shifts of negative sums round towards minus infinity, as the reference does.
            uv[j] = clampByte(((112 * blue - 74 * green - 38 * red + 128) >> 8) + 128);
            uv[j + 1] = clampByte(((112 * red - 94 * green - 18 * blue + 128) >> 8) + 128);
        }
    }
}

void BgraToNv12Converter::convert(const CapturedFrame& frame, int targetWidth, int targetHeight,
                                  QByteArray& out) {
    if (!fastPathApplies(frame.width, frame.height, targetWidth, targetHeight)) {
        convertExact(frame, targetWidth, targetHeight, out);
        return;
    }
    const qsizetype lumaSize = qsizetype(targetWidth) * targetHeight;
    out.resize(lumaSize + lumaSize / 2);
    auto* luma = reinterpret_cast<std::uint8_t*>(out.data());
    // libyuv's ARGB is blue, green, red, alpha in memory, the captured layout; both destination
    // planes use targetWidth as stride.
    libyuv::ARGBToNV12(reinterpret_cast<const std::uint8_t*>(frame.bgra.constData()), frame.stride, luma,
                       targetWidth, luma + lumaSize, targetWidth, targetWidth, targetHeight);
}

} // namespace quor
