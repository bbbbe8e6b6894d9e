/*
 * Converts the shown area of a 4:2:0 YCbCr picture to opaque RGB32 with integer arithmetic. Both
 * public entry points check the crop against the frame and then share convertPlanes, which differs
 * only in how chroma is addressed. NV12 input gives Cb and Cr at offsets 0 and 1 of one
 * interleaved row with step 2, while planar input gives two planes with step 1. Each output row
 * computes the chroma terms once per Cb/Cr pair and applies them to the two luma samples that
 * share it.
 */
#include "media/Nv12ToRgb32.h"

#include <algorithm>
#include <cstdlib>

namespace quor {
namespace {

struct ChromaPlane {
    const uint8_t* base;
    int stride;
    int step; // distance between neighbouring samples: 2 when Cb and Cr are interleaved
};

inline int clampByte(int value) {
    return std::clamp(value, 0, 255);
}

// The chroma terms of one Cb/Cr pair, shared by the two pixels of a row that use it.
struct ChromaTerms {
    int red;
    int green;
    int blue;
};

// Coefficients are scaled by 256, and the +128 rounds the later >>8. Example: Y=235 with Cb=Cr=128
// gives (298·219+128)>>8 = 255 on every channel, and Y=16 gives 0.
inline ChromaTerms chromaTerms(int cb, int cr) {
    const int d = cb - 128;
    const int e = cr - 128;
    return {409 * e + 128, -100 * d - 208 * e + 128, 516 * d + 128};
}

inline QRgb toRgb(int y, const ChromaTerms& t) {
    // Luma below 16 is treated as 16, so out-of-range values cannot produce negative brightness.
    const int luma = 298 * std::max(y - 16, 0);
    const int r = clampByte((luma + t.red) >> 8);
    const int g = clampByte((luma + t.green) >> 8);
    const int b = clampByte((luma + t.blue) >> 8);
    return 0xFF000000u | (static_cast<QRgb>(r) << 16) | (static_cast<QRgb>(g) << 8) | static_cast<QRgb>(b);
}

bool cropFitsFrame(const Nv12Geometry& g) {
    return g.frameWidth > 0 && g.frameHeight > 0 && g.cropWidth > 0 && g.cropHeight > 0 && g.cropX >= 0 &&
           g.cropY >= 0 && g.cropX + g.cropWidth <= g.frameWidth && g.cropY + g.cropHeight <= g.frameHeight;
}

QImage convertPlanes(const uint8_t* luma, int lumaStride, ChromaPlane cb, ChromaPlane cr,
                     const Nv12Geometry& g) {
    QImage image(g.cropWidth, g.cropHeight, QImage::Format_RGB32);
    if (image.isNull())
        return {};
    for (int row = 0; row < g.cropHeight; ++row) {
        const int y = g.cropY + row;
        const uint8_t* lumaRow = luma + static_cast<qsizetype>(y) * lumaStride;
        const uint8_t* cbRow = cb.base + static_cast<qsizetype>(y / 2) * cb.stride;
        const uint8_t* crRow = cr.base + static_cast<qsizetype>(y / 2) * cr.stride;
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(row));
        // Column u uses chroma pair u>>1. For example, u=6 and u=7 both read pair 3, which is byte
        // 6 of an interleaved NV12 row and byte 3 of a planar one.
        auto termsAt = [&](int u) {
            return chromaTerms(cbRow[(u >> 1) * cb.step], crRow[(u >> 1) * cr.step]);
        };
        int x = 0;
        if (g.cropX & 1) { // an odd crop starts in the middle of a chroma pair
            out[0] = toRgb(lumaRow[g.cropX], termsAt(g.cropX));
            x = 1;
        }
        // After any odd start, pairs are taken at even u, so both pixels of a step share one
        // chroma sample. A single pixel left over on the right is converted after the loop.
        for (; x + 1 < g.cropWidth; x += 2) {
            const int u = g.cropX + x;
            const ChromaTerms terms = termsAt(u);
            out[x] = toRgb(lumaRow[u], terms);
            out[x + 1] = toRgb(lumaRow[u + 1], terms);
        }
        if (x < g.cropWidth)
            out[x] = toRgb(lumaRow[g.cropX + x], termsAt(g.cropX + x));
    }
    return image;
}

} // namespace

QImage convertNv12ToRgb32(const uint8_t* data, qsizetype length, const Nv12Geometry& g) {
    const qsizetype s = std::abs(static_cast<qsizetype>(g.stride));
    if (data == nullptr || !cropFitsFrame(g) || s < g.frameWidth || length < g.frameHeight * s * 3 / 2)
        return {};
    // The luma plane height is inferred from the buffer. Example: stride 1920 with length
    // 1920·1088·3/2 = 3 133 440 gives 6 266 880 / 5760 = 1088 rows, so chroma starts after 1088
    // rows, not 1080.
    const qsizetype planeRows = std::max<qsizetype>(g.frameHeight, (2 * length) / (3 * s));
    // Requires enough bytes for the chroma rows down to the last cropped luma row. With the
    // numbers above, 1920·(1088+540) = 3 125 760 fits.
    if (s * (planeRows + (g.cropY + g.cropHeight + 1) / 2) > length)
        return {};
    const uint8_t* chroma = data + planeRows * s;
    const int stride = static_cast<int>(s);
    return convertPlanes(data, stride, {chroma, stride, 2}, {chroma + 1, stride, 2}, g);
}

QImage convertYuv420ToRgb32(const uint8_t* luma, int lumaStride, const uint8_t* cb, int cbStride,
                            const uint8_t* cr, int crStride, const Nv12Geometry& g) {
    if (luma == nullptr || cb == nullptr || cr == nullptr || !cropFitsFrame(g))
        return {};
    return convertPlanes(luma, lumaStride, {cb, cbStride, 1}, {cr, crStride, 1}, g);
}

} // namespace quor
