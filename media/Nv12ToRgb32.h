#pragma once

#include <QImage>
#include <cstdint>

namespace quor {

// Where a decoded picture lies in its buffer and which part of it is shown.
struct Nv12Geometry {
    int stride = 0; // bytes per row of both planes; the absolute value is used
    int frameWidth = 0;
    int frameHeight = 0;
    int cropX = 0;
    int cropY = 0;
    int cropWidth = 0;
    int cropHeight = 0;
};

// BT.601 limited-range YCbCr to opaque RGB32 in 8-bit fixed point, over the cropped area of an NV12
// buffer (luma plane, then interleaved Cb/Cr at half resolution). The luma plane is as tall as the
// buffer allows, so a decoder that pads 1080 rows to 1088 is read correctly. Returns a null image when
// the geometry does not fit the buffer.
QImage convertNv12ToRgb32(const uint8_t* data, qsizetype length, const Nv12Geometry& geometry);

// The same conversion for three separate planes (Y, Cb, Cr with their own strides, chroma at half
// resolution), as software decoders deliver them. The caller guarantees that the planes cover the
// frame; the crop is checked against the frame size.
QImage convertYuv420ToRgb32(const uint8_t* luma, int lumaStride, const uint8_t* cb, int cbStride,
                            const uint8_t* cr, int crStride, const Nv12Geometry& geometry);

} // namespace quor
