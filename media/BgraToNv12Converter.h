#pragma once

#include "media/CapturedFrame.h"

#include <QByteArray>
#include <vector>

namespace quor {

// BGRA to NV12 on the CPU: BT.601 limited range, nearest-neighbour stretch to the target size, in
// integers. `convertExact` follows the reference formulas bit for bit; `convert` takes libyuv's SIMD
// conversion when no scaling is needed. libyuv's luma equals the exact one; its chroma rounds the 2 x 2
// average in two steps and lands within one step of the exact value on the machines measured so far, so
// kFastPathTolerance allows two.
class BgraToNv12Converter {
public:
    static constexpr int kFastPathTolerance = 2;

    // Whether `convert` will use the fast path for this source and target size.
    static bool fastPathApplies(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight);

    // The exact reference conversion. Target width and height must be even; `out` is resized to
    // width x height x 3 / 2 bytes (tightly packed, luma plane then interleaved U, V).
    void convertExact(const CapturedFrame& frame, int targetWidth, int targetHeight, QByteArray& out);

    // The exact conversion, or the fast path where it applies.
    void convert(const CapturedFrame& frame, int targetWidth, int targetHeight, QByteArray& out);

private:
    std::vector<int> sourceColumnOffset_; // byte offset of the source pixel of every target column
};

} // namespace quor
