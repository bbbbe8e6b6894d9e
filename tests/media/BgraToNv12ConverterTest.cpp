#include "media/BgraToNv12Converter.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>

namespace quor {
namespace {

CapturedFrame solid(int width, int height, int b, int g, int r) {
    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    for (int i = 0; i < width * height; ++i) {
        frame.bgra.append(char(b)).append(char(g)).append(char(r)).append(char(0xff));
    }
    return frame;
}

// Every pixel carries its own coordinates: blue = column, green = row (both below 256).
CapturedFrame coordinates(int width, int height, int stride) {
    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = stride;
    frame.bgra = QByteArray(qsizetype(stride) * height, '\x7f');
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            char* px = frame.bgra.data() + qsizetype(y) * stride + qsizetype(x) * 4;
            px[0] = char(x);
            px[1] = char(y);
            px[2] = 0;
        }
    }
    return frame;
}

int lumaOf(int b, int g, int r) {
    return std::min(255, ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}

// Pure colours through the BT.601 limited-range formulas. The negative chroma terms must round towards
// minus infinity: red's U would be 91 with truncation, green's U 55 and V 35, blue's V 111.
TEST(BgraToNv12ConverterTest, PureColours) {
    struct Case {
        const char* name;
        int b, g, r;
        int y, u, v;
    };
    const Case cases[] = {
        {"white", 255, 255, 255, 235, 128, 128}, {"black", 0, 0, 0, 16, 128, 128},
        {"red", 0, 0, 255, 82, 90, 240},         {"green", 0, 255, 0, 144, 54, 34},
        {"blue", 255, 0, 0, 41, 240, 110},       {"grey", 128, 128, 128, 126, 128, 128},
    };
    BgraToNv12Converter converter;
    for (const Case& c : cases) {
        QByteArray nv12;
        converter.convertExact(solid(4, 4, c.b, c.g, c.r), 4, 4, nv12);
        ASSERT_EQ(nv12.size(), 24) << c.name;
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(std::uint8_t(nv12[i]), c.y) << c.name;
        }
        for (int i = 16; i < 24; i += 2) {
            EXPECT_EQ(std::uint8_t(nv12[i]), c.u) << c.name;
            EXPECT_EQ(std::uint8_t(nv12[i + 1]), c.v) << c.name;
        }
    }
}

// Target pixel (i, j) takes source pixel (floor(i * H / h), floor(j * W / w)); the whole target is
// filled whatever the aspect ratio, and a row pitch wider than the picture is honoured.
TEST(BgraToNv12ConverterTest, NearestNeighbourStretch) {
    struct Case {
        int sw, sh, stride, tw, th;
    };
    for (const Case c : {Case{200, 100, 800, 100, 50}, Case{60, 40, 240, 60, 40},
                         Case{192, 120, 800, 128, 72}, Case{50, 30, 256, 100, 60}}) {
        SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.tw << "x" << c.th);
        BgraToNv12Converter converter;
        QByteArray nv12;
        converter.convertExact(coordinates(c.sw, c.sh, c.stride), c.tw, c.th, nv12);
        ASSERT_EQ(nv12.size(), c.tw * c.th * 3 / 2);
        for (int i = 0; i < c.th; ++i) {
            for (int j = 0; j < c.tw; ++j) {
                const int sx = j * c.sw / c.tw;
                const int sy = i * c.sh / c.th;
                ASSERT_EQ(std::uint8_t(nv12[i * c.tw + j]), lumaOf(sx, sy, 0)) << i << "," << j;
            }
        }
    }
}

// Chroma of a 2 x 2 block averages its four source pixels (sum >> 2) before the matrix.
TEST(BgraToNv12ConverterTest, ChromaAveragesEachBlock) {
    CapturedFrame frame = solid(2, 2, 0, 0, 0);
    const int reds[] = {255, 0, 0, 254}; // sum 509, >> 2 = 127
    for (int i = 0; i < 4; ++i) {
        frame.bgra[i * 4 + 2] = char(reds[i]);
    }
    BgraToNv12Converter converter;
    QByteArray nv12;
    converter.convertExact(frame, 2, 2, nv12);
    EXPECT_EQ(std::uint8_t(nv12[4]), ((-38 * 127 + 128) >> 8) + 128);
    EXPECT_EQ(std::uint8_t(nv12[5]), ((112 * 127 + 128) >> 8) + 128);
}

// libyuv serves unscaled pictures; it must stay within the stated tolerance of the exact formulas.
TEST(BgraToNv12ConverterTest, FastPathStaysWithinTolerance) {
    ASSERT_TRUE(BgraToNv12Converter::fastPathApplies(1280, 720, 1280, 720));
    ASSERT_FALSE(BgraToNv12Converter::fastPathApplies(1920, 1080, 1280, 720));
    std::mt19937 random(7);
    for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{66, 34}, std::pair{2, 2}}) {
        CapturedFrame frame = solid(w, h, 0, 0, 0);
        for (char& byte : frame.bgra) {
            byte = char(random() & 0xff);
        }
        BgraToNv12Converter converter;
        QByteArray exact;
        QByteArray fast;
        converter.convertExact(frame, w, h, exact);
        converter.convert(frame, w, h, fast);
        ASSERT_EQ(exact.size(), fast.size());
        int worst = 0;
        for (qsizetype i = 0; i < exact.size(); ++i) {
            worst = std::max(worst, std::abs(int(std::uint8_t(exact[i])) - int(std::uint8_t(fast[i]))));
        }
        EXPECT_LE(worst, BgraToNv12Converter::kFastPathTolerance) << w << "x" << h;
    }
    for (const auto& [b, g, r] : {std::tuple{255, 255, 255}, std::tuple{0, 0, 0}}) {
        QByteArray fast;
        BgraToNv12Converter converter;
        converter.convert(solid(16, 16, b, g, r), 16, 16, fast);
        EXPECT_EQ(std::uint8_t(fast[0]), b ? 235 : 16);
        EXPECT_NEAR(std::uint8_t(fast[16 * 16]), 128, 1);
    }
}

} // namespace
} // namespace quor
