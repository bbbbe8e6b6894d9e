/*
 * Tests the NV12 and planar YUV 4:2:0 to RGB32 converters against the integer conversion written
 * out. Buffers are made of solid colours, random bytes or padded planes, and an Nv12Geometry
 * describes the stride, frame size and crop rectangle to convert. The tests cover colours at the
 * limits of the ranges, a chroma plane placed after padding rows, crops with odd origins that
 * share chroma pairs, and geometries or buffers that must yield a null image.
 */
#include "media/Nv12ToRgb32.h"

#include <QTest>
#include <algorithm>
#include <vector>

using quor::Nv12Geometry;

// Lets Nv12Geometry be a data column in QTest rows.
Q_DECLARE_METATYPE(quor::Nv12Geometry)

namespace {

// An NV12 buffer of `rows` luma rows (the frame plus any padding) filled with one colour.
std::vector<uint8_t> solidNv12(int stride, int rows, uint8_t y, uint8_t cb, uint8_t cr) {
    // With stride 4 and 2 rows this gives 12 bytes: 8 of luma, then 2 interleaved Cb/Cr pairs.
    std::vector<uint8_t> buffer(static_cast<size_t>(stride) * rows * 3 / 2);
    std::fill(buffer.begin(), buffer.begin() + stride * rows, y);
    for (size_t i = static_cast<size_t>(stride) * rows; i + 1 < buffer.size(); i += 2) {
        buffer[i] = cb;
        buffer[i + 1] = cr;
    }
    return buffer;
}

Nv12Geometry fullFrame(int width, int height) {
    // Fields are given by position: stride, width, frame height, crop x, crop y, crop width, crop
    // height. Here the stride equals the width and the crop is the whole frame.
    return {width, width, height, 0, 0, width, height};
}

} // namespace

class TestNv12ToRgb32 : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void colours_data() {
        QTest::addColumn<int>("y");
        QTest::addColumn<int>("cb");
        QTest::addColumn<int>("cr");
        QTest::addColumn<QRgb>("expected");
        // With y = 16, c is 0 and each channel is (0 + 128) >> 8 = 0.
        QTest::newRow("black") << 16 << 128 << 128 << qRgb(0, 0, 0);
        // y = 235 gives c = 219, and (298 × 219 + 128) >> 8 = 255.
        QTest::newRow("white limited to 255") << 235 << 128 << 128 << qRgb(255, 255, 255);
        // Luma below 16 is floored to c = 0, so it maps to black rather than wrapping.
        QTest::newRow("below black level") << 0 << 128 << 128 << qRgb(0, 0, 0);
        // y = 126 gives c = 110, and (298 × 110 + 128) >> 8 = 128.
        QTest::newRow("mid grey") << 126 << 128 << 128 << qRgb(128, 128, 128);
        QTest::newRow("red") << 81 << 90 << 240 << qRgb(255, 0, 0);
        // The blue channel is (298 × 129 + 516 × (−74) + 128) >> 8 = 1, so exact rounding is
        // tested, not just the nearest primary.
        QTest::newRow("green") << 145 << 54 << 34 << qRgb(0, 255, 1);
        QTest::newRow("blue") << 41 << 240 << 110 << qRgb(0, 0, 255);
        // With c = 239, d = 127 and e = −128, red is (71222 − 52352 + 128) >> 8 = 74, while green
        // and blue pass 255 and are clamped.
        QTest::newRow("extreme chroma clamps") << 255 << 255 << 0 << qRgb(74, 255, 255);
    }

    void colours() {
        QFETCH(int, y);
        QFETCH(int, cb);
        QFETCH(int, cr);
        QFETCH(QRgb, expected);
        const auto nv12 = solidNv12(4, 2, uint8_t(y), uint8_t(cb), uint8_t(cr));
        const QImage image = quor::convertNv12ToRgb32(nv12.data(), qsizetype(nv12.size()), fullFrame(4, 2));
        QCOMPARE(image.format(), QImage::Format_RGB32);
        // (3, 1) is the last pixel of the 4x2 frame and (0, 0) the first; all pixels must come out
        // opaque.
        QCOMPARE(image.pixel(3, 1), expected);
        QCOMPARE(qAlpha(image.pixel(0, 0)), 255);

        // A 4x2 frame has 2x1 chroma, so each planar chroma plane holds 2 bytes with stride 2; the
        // planar converter must match the NV12 result exactly.
        const std::vector<uint8_t> luma(8, uint8_t(y)), cbPlane(2, uint8_t(cb)), crPlane(2, uint8_t(cr));
        const QImage planar =
            quor::convertYuv420ToRgb32(luma.data(), 4, cbPlane.data(), 2, crPlane.data(), 2, fullFrame(4, 2));
        QCOMPARE(planar, image);
    }

    // A decoder that pads 1080 rows to 1088 puts the chroma plane after row 1088, not 1080.
    void paddedLumaPlaneFindsChroma() {
        const int stride = 32;
        auto buffer = solidNv12(stride, 1088, 81, 90, 240);
        // The padding rows hold what would be read as chroma if the plane started at row 1080.
        std::fill(buffer.begin() + stride * 1080, buffer.begin() + stride * 1088, uint8_t(16));
        // The geometry says 1080 rows, but the buffer length of 32 × 1088 × 3 / 2 = 52224 bytes is
        // the only thing telling the converter that the chroma plane starts after 1088.
        const QImage image = quor::convertNv12ToRgb32(buffer.data(), qsizetype(buffer.size()),
                                                      {stride, 32, 1080, 0, 0, 32, 1080});
        QCOMPARE(image.size(), QSize(32, 1080));
        QCOMPARE(image.pixel(0, 0), qRgb(255, 0, 0));
        QCOMPARE(image.pixel(31, 1079), qRgb(255, 0, 0));
    }

    void cropSelectsArea() {
        const int stride = 8;
        auto buffer = solidNv12(stride, 4, 16, 128, 128);
        buffer[1 * stride + 2] = 235; // one white pixel at (2, 1)
        // The crop starts at (2, 1) and is 4x2, so output pixel (0, 0) is the white luma byte and
        // its neighbour is black.
        const QImage image =
            quor::convertNv12ToRgb32(buffer.data(), qsizetype(buffer.size()), {stride, 8, 4, 2, 1, 4, 2});
        QCOMPARE(image.size(), QSize(4, 2));
        QCOMPARE(image.pixel(0, 0), qRgb(255, 255, 255));
        QCOMPARE(image.pixel(1, 0), qRgb(0, 0, 0));
    }

    // Every pixel of random NV12 data, for even and odd crop origins, against the formula written out.
    void matchesFormulaOnRandomData_data() {
        QTest::addColumn<Nv12Geometry>("geometry");
        QTest::newRow("full frame") << Nv12Geometry{24, 22, 10, 0, 0, 22, 10};
        QTest::newRow("odd origin, odd size") << Nv12Geometry{24, 22, 10, 1, 1, 19, 7};
        QTest::newRow("odd origin, even size") << Nv12Geometry{24, 22, 10, 3, 2, 6, 4};
        QTest::newRow("single column") << Nv12Geometry{24, 22, 10, 5, 0, 1, 10};
    }

    void matchesFormulaOnRandomData() {
        QFETCH(Nv12Geometry, geometry);
        std::vector<uint8_t> buffer(size_t(geometry.stride) * geometry.frameHeight * 3 / 2);
        uint32_t state = 12345;
        // A fixed seed gives every run the same bytes; each byte is the top 8 bits of the state.
        for (auto& byte : buffer)
            byte = uint8_t((state = state * 1103515245u + 12345u) >> 24);
        const QImage image = quor::convertNv12ToRgb32(buffer.data(), qsizetype(buffer.size()), geometry);
        QCOMPARE(image.size(), QSize(geometry.cropWidth, geometry.cropHeight));
        const uint8_t* chroma = buffer.data() + geometry.frameHeight * geometry.stride;
        for (int r = 0; r < geometry.cropHeight; ++r) {
            for (int x = 0; x < geometry.cropWidth; ++x) {
                // r and x index the output; y and u are the matching source row and column inside
                // the crop.
                const int y = geometry.cropY + r, u = geometry.cropX + x;
                const int c = std::max(buffer[size_t(y * geometry.stride + u)] - 16, 0);
                // Each 2x2 block of luma shares one Cb/Cr pair at chroma row y/2, byte column
                // (u/2)*2. With an odd crop origin, output neighbours therefore split across pairs
                // differently than with an even origin.
                const uint8_t* pair = chroma + (y / 2) * geometry.stride + (u / 2) * 2;
                const int d = pair[0] - 128, e = pair[1] - 128;
                // Adding 128 before shifting by 8 rounds to nearest, and the clamp keeps overshoot
                // within 0 to 255.
                const int red = std::clamp((298 * c + 409 * e + 128) >> 8, 0, 255);
                const int green = std::clamp((298 * c - 100 * d - 208 * e + 128) >> 8, 0, 255);
                const int blue = std::clamp((298 * c + 516 * d + 128) >> 8, 0, 255);
                QCOMPARE(image.pixel(x, r), qRgb(red, green, blue));
            }
        }
    }

    void invalidGeometry_data() {
        QTest::addColumn<Nv12Geometry>("geometry");
        QTest::addColumn<qsizetype>("length");
        // 16 × 4 luma bytes plus half as much chroma makes 96 bytes.
        const qsizetype full = 16 * 4 * 3 / 2;
        QTest::newRow("valid (control)") << Nv12Geometry{16, 16, 4, 0, 0, 16, 4} << full;
        QTest::newRow("stride below width") << Nv12Geometry{8, 16, 4, 0, 0, 16, 4} << full;
        QTest::newRow("crop beyond width") << Nv12Geometry{16, 16, 4, 4, 0, 16, 4} << full;
        QTest::newRow("crop beyond height") << Nv12Geometry{16, 16, 4, 0, 1, 16, 4} << full;
        QTest::newRow("negative crop origin") << Nv12Geometry{16, 16, 4, -1, 0, 8, 4} << full;
        QTest::newRow("empty crop") << Nv12Geometry{16, 16, 4, 0, 0, 0, 4} << full;
        QTest::newRow("zero frame") << Nv12Geometry{16, 0, 4, 0, 0, 0, 4} << full;
        // One byte below the 96 needed must give a null image.
        QTest::newRow("buffer too short") << Nv12Geometry{16, 16, 4, 0, 0, 16, 4} << full - 1;
        QTest::newRow("negative stride uses its size") << Nv12Geometry{-16, 16, 4, 0, 0, 16, 4} << full;
    }

    void invalidGeometry() {
        QFETCH(Nv12Geometry, geometry);
        QFETCH(qsizetype, length);
        // The buffer is always 96 bytes; length is what the converter is told.
        const std::vector<uint8_t> buffer(16 * 4 * 3 / 2, 128);
        const QImage image = quor::convertNv12ToRgb32(buffer.data(), length, geometry);
        // Only the control row and the negative-stride row must produce an image; every other row
        // must give a null one.
        const bool valid = QByteArray(QTest::currentDataTag()).contains("valid (control)") ||
                           QByteArray(QTest::currentDataTag()).contains("negative stride");
        QCOMPARE(!image.isNull(), valid);
    }

    // A null pointer gives a null image even when the stated length is large enough.
    void nullData() { QVERIFY(quor::convertNv12ToRgb32(nullptr, 96, fullFrame(16, 4)).isNull()); }
};

QTEST_GUILESS_MAIN(TestNv12ToRgb32)
#include "Nv12ToRgb32Test.moc"
