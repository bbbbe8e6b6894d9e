/*
 * Tests the Opus encoder and decoder on fixed 20 ms stereo frames of 1920 floats, 960 samples per
 * channel. The encoder numbers each packet from zero after every create and keeps packets within
 * kMaxPacketBytes. The decoder must return one full frame per packet or per concealed loss, reject
 * bad packets with fixed texts and an emptied output, and leave its state alone when a packet is
 * refused.
 */
#include "AudioTestSignals.h"
#include "media/OpusAudioDecoder.h"
#include "media/OpusAudioEncoder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

namespace quor {
namespace {

// 960 samples per channel × 2 channels.
constexpr int kFrameFloats = 1920;

// Encodes only whole frames; any leftover samples at the end are dropped.
std::vector<EncodedAudioFrame> encodeAll(OpusAudioEncoder& encoder, const std::vector<float>& pcm) {
    std::vector<EncodedAudioFrame> frames;
    QString error;
    for (std::size_t at = 0; at + kFrameFloats <= pcm.size(); at += kFrameFloats) {
        EncodedAudioFrame frame;
        EXPECT_TRUE(encoder.encode(pcm.data() + at, frame, error)) << error.toStdString();
        frames.push_back(frame);
    }
    return frames;
}

TEST(OpusAudioCodecTest, SequenceCountsFromZeroAfterEveryCreate) {
    OpusAudioEncoder encoder;
    QString error;
    ASSERT_TRUE(encoder.create(128, error));
    EXPECT_TRUE(error.isEmpty());
    const auto pcm = test::sineWave(440.0, 0.3, 48000, 2, 960 * 3);
    auto frames = encodeAll(encoder, pcm);
    ASSERT_EQ(frames.size(), 3u);
    for (quint32 i = 0; i < 3; ++i) {
        EXPECT_EQ(frames[i].sequence, i);
        EXPECT_EQ(frames[i].samplesPerChannel, 960);
        EXPECT_EQ(frames[i].channels, 2);
        EXPECT_FALSE(frames[i].data.isEmpty());
    }
    // A second create with another bitrate restarts the sequence at 0, so the same three frames
    // count 0 to 2 again.
    ASSERT_TRUE(encoder.create(64, error));
    frames = encodeAll(encoder, pcm);
    EXPECT_EQ(frames.front().sequence, 0u);
    EXPECT_EQ(frames.back().sequence, 2u);
}

TEST(OpusAudioCodecTest, PacketsNeverExceedTheLargestSizeEvenForNoiseAtHighRates) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> noise(-1.0f, 1.0f);
    std::vector<float> pcm(kFrameFloats * 20);
    for (auto& s : pcm) {
        s = noise(random);
    }
    // The bitrates run from very low to far above any usable rate, and random noise pushes packet
    // size up, yet no packet may pass the cap.
    for (const int kbps : {6, 128, 510, 100000}) {
        OpusAudioEncoder encoder;
        QString error;
        ASSERT_TRUE(encoder.create(kbps, error));
        for (const auto& frame : encodeAll(encoder, pcm)) {
            EXPECT_LE(frame.data.size(), OpusAudioEncoder::kMaxPacketBytes) << kbps << " kbps";
        }
    }
}

TEST(OpusAudioCodecTest, ToneSurvivesTheRoundTripAndEveryFrameDecodesTo1920Floats) {
    OpusAudioEncoder encoder;
    OpusAudioDecoder decoder;
    QString error;
    ASSERT_TRUE(encoder.create(128, error));
    ASSERT_TRUE(decoder.create(error));
    const auto pcm = test::sineWave(1000.0, 0.5, 48000, 2, 960 * 50);
    std::vector<float> decoded;
    std::vector<float> out;
    for (const auto& frame : encodeAll(encoder, pcm)) {
        ASSERT_TRUE(decoder.decode(frame.data, out, error)) << error.toStdString();
        ASSERT_EQ(out.size(), 1920u);
        decoded.insert(decoded.end(), out.begin(), out.end());
    }
    // Concealment after the last packet must still produce one full frame of 1920 floats.
    ASSERT_TRUE(decoder.concealLoss(out, error));
    EXPECT_EQ(out.size(), 1920u);
    // Skip the codec's start-up before measuring.
    const auto left = test::channel(decoded, 2, 0);
    // 4800 samples is 100 ms at 48 kHz, skipped on the left channel.
    const std::vector<float> steady(left.begin() + 4800, left.end());
    EXPECT_NEAR(test::estimateFrequency(steady, 48000), 1000.0, 10.0);
    // A sine of amplitude 0.5 has an RMS of 0.5/√2 ≈ 0.354, about −9.0 dB.
    EXPECT_NEAR(test::rmsDb(steady), 20.0 * std::log10(0.5 / std::sqrt(2.0)), 1.0);
}

TEST(OpusAudioCodecTest, EmptyPacketIsRefusedWithoutTouchingTheDecoderState) {
    OpusAudioEncoder encoder;
    QString error;
    ASSERT_TRUE(encoder.create(128, error));
    const auto frames = encodeAll(encoder, test::sineWave(700.0, 0.4, 48000, 2, 960 * 4));
    // Two decoders are fed the same packets; only touched also gets the empty packet, so any
    // change to its state shows up when their outputs differ.
    OpusAudioDecoder touched;
    OpusAudioDecoder reference;
    ASSERT_TRUE(touched.create(error));
    ASSERT_TRUE(reference.create(error));
    std::vector<float> a;
    std::vector<float> b;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(touched.decode(frames[i].data, a, error));
        ASSERT_TRUE(reference.decode(frames[i].data, b, error));
    }
    // scratch starts non-empty so that the call on the empty packet has something it could
    // overwrite.
    std::vector<float> scratch(5, 1.0f);
    EXPECT_FALSE(touched.decode(QByteArray(), scratch, error));
    EXPECT_EQ(error, QStringLiteral("Opus 解码器或输入无效"));
    ASSERT_TRUE(touched.decode(frames[3].data, a, error));
    ASSERT_TRUE(reference.decode(frames[3].data, b, error));
    EXPECT_EQ(a, b);
}

TEST(OpusAudioCodecTest, MisuseAndBadPacketsFailWithTheirTexts) {
    QString error;
    std::vector<float> pcm;
    EncodedAudioFrame frame;
    const std::vector<float> silence(kFrameFloats, 0.0f);

    OpusAudioEncoder noEncoder;
    // Encoding before create fails with the same text as encoding a null buffer.
    EXPECT_FALSE(noEncoder.encode(silence.data(), frame, error));
    EXPECT_EQ(error, QStringLiteral("Opus 编码器或输入无效"));
    OpusAudioEncoder encoder;
    ASSERT_TRUE(encoder.create(128, error));
    EXPECT_FALSE(encoder.encode(nullptr, frame, error));
    EXPECT_EQ(error, QStringLiteral("Opus 编码器或输入无效"));

    OpusAudioDecoder noDecoder;
    EXPECT_FALSE(noDecoder.decode(QByteArray("\x78", 1), pcm, error));
    EXPECT_EQ(error, QStringLiteral("Opus 解码器或输入无效"));
    EXPECT_FALSE(noDecoder.concealLoss(pcm, error));
    EXPECT_EQ(error, QStringLiteral("Opus 解码器无效"));

    OpusAudioDecoder decoder;
    ASSERT_TRUE(decoder.create(error));
    struct Case {
        const char* name;
        QByteArray packet;
    };
    const Case cases[] = {
        // Code 3 packet announcing zero frames.
        {"invalid frame count", QByteArray("\x03\x00", 2)},
        // Code 1 packet of two 20 ms CELT frames: 40 ms does not fit one 20 ms output frame.
        {"longer than one frame", QByteArray("\x79\x00\x00", 3)},
        // Code 2 packet whose first frame length runs past the end.
        {"truncated", QByteArray("\x7a\xfb", 2)},
    };
    for (const auto& c : cases) {
        // pcm starts with 3 floats so that the check below proves a failed decode empties it.
        pcm.assign(3, 1.0f);
        EXPECT_FALSE(decoder.decode(c.packet, pcm, error)) << c.name;
        EXPECT_TRUE(error.startsWith(QStringLiteral("Opus 解码失败："))) << c.name << error.toStdString();
        EXPECT_TRUE(pcm.empty()) << c.name;
    }
}

} // namespace
} // namespace quor
