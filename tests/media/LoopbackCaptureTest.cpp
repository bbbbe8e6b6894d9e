/*
 * Exercises the loopback capture against scripted sources, and the stereo resampler that follows
 * it. Capture must turn float32, int16 and int32 packets into the same floats, report the exact
 * text of each open or read failure, and refuse reads before open. The resampler tests cover
 * mapping to stereo, chunked resampling to 48 kHz that matches a single pass, and the one frame
 * held back between passes.
 */
#include "AudioTestSignals.h"
#include "ScriptedLoopbackSource.h"
#include "media/StereoResampler.h"
#include "media/WasapiLoopbackCapture.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

using Kind = LoopbackAudioSource::SampleKind;

// The script is taken by value, so each capture gets its own scripted source and no two cases
// share packet state.
WasapiLoopbackCapture captureOf(test::LoopbackScript script) {
    return WasapiLoopbackCapture(std::make_unique<test::ScriptedLoopbackSource>(std::move(script)));
}

TEST(LoopbackCaptureTest, PacketsOfEverySupportedSampleFormatBecomeFloats) {
    struct Case {
        const char* name;
        Kind kind;
        int bits;
    };
    const Case cases[] = {
        {"float32", Kind::Float, 32}, {"int16", Kind::Integer, 16}, {"int32", Kind::Integer, 32}};
    for (const auto& c : cases) {
        test::LoopbackScript script;
        script.format = {c.kind, c.bits, 2, 48000};
        if (c.kind == Kind::Float) {
            script.addFloatPacket({0.5f, -0.25f, 1.0f, -1.0f});
        } else if (c.bits == 16) {
            // 16384 / 32768 = 0.5 and -8192 / 32768 = -0.25, so the integer cases must yield the
            // same first two floats as the float case; for int32, 1<<30 and -(1<<29) over 2^31
            // give the same values.
            script.addInt16Packet({16384, -8192, 32767, -32768});
        } else {
            script.addInt32Packet({1 << 30, -(1 << 29), 2147483647, -2147483647 - 1});
        }
        // Three silent two-channel frames add the six zero samples checked below.
        script.addSilentPacket(3);
        auto capture = captureOf(script);
        QString error;
        ASSERT_TRUE(capture.open(error)) << c.name << error.toStdString();
        EXPECT_EQ(capture.channelCount(), 2);
        EXPECT_EQ(capture.sampleRate(), 48000);
        // The 9.0 seed is gone after the read, which leaves exactly 10 samples, so readPackets
        // replaces the vector instead of appending to it.
        std::vector<float> samples{9.0f};
        ASSERT_TRUE(capture.readPackets(samples, error)) << c.name;
        ASSERT_EQ(samples.size(), 4u + 6u) << c.name;
        EXPECT_FLOAT_EQ(samples[0], 0.5f) << c.name;
        EXPECT_FLOAT_EQ(samples[1], -0.25f) << c.name;
        // 32767 and 2147483647 scale to just under 1.0, hence a tolerance instead of exact
        // equality.
        EXPECT_NEAR(samples[2], 1.0f, 1e-4) << c.name;
        EXPECT_FLOAT_EQ(samples[3], -1.0f) << c.name;
        for (std::size_t i = 4; i < samples.size(); ++i) {
            EXPECT_EQ(samples[i], 0.0f) << c.name << " silent sample " << i;
        }
        // Nothing more is waiting: the list comes back empty.
        ASSERT_TRUE(capture.readPackets(samples, error));
        EXPECT_TRUE(samples.empty());
    }
}

TEST(LoopbackCaptureTest, OpenAndReadFailuresCarryTheirTexts) {
    struct Case {
        const char* name;
        test::LoopbackScript script;
        bool opens;
        QString expected;
    };
    std::vector<Case> cases;
    {
        test::LoopbackScript s;
        s.openError = QStringLiteral("打开默认系统输出设备 失败（错误码 0x00000006）");
        cases.push_back({"no server", s, false, s.openError});
    }
    {
        test::LoopbackScript s;
        s.format.kind = Kind::Other;
        cases.push_back({"unknown kind", s, false, QStringLiteral("系统输出音频格式不受支持")});
    }
    {
        test::LoopbackScript s;
        s.format.sampleRate = 0;
        cases.push_back({"no rate", s, false, QStringLiteral("系统输出音频格式不受支持")});
    }
    {
        test::LoopbackScript s;
        s.format.channels = 0;
        cases.push_back({"no channels", s, false, QStringLiteral("系统输出音频格式不受支持")});
    }
    {
        test::LoopbackScript s;
        s.startError = QStringLiteral("启动 PulseAudio 监视源 失败（错误码 0x00000005）");
        cases.push_back({"stream refused", s, false, s.startError});
    }
    {
        test::LoopbackScript s;
        s.format = {Kind::Integer, 24, 2, 48000};
        // Open accepts the 24-bit format; the bit depth is rejected only when this packet is read.
        s.packets.push_back({std::vector<std::uint8_t>(12, 0), 2, false});
        cases.push_back({"24-bit", s, true, QStringLiteral("系统输出位深不受支持：24 bit")});
    }
    {
        test::LoopbackScript s;
        s.readError = QStringLiteral("读取 PulseAudio 监视源数据 失败（错误码 0x0000000f）");
        cases.push_back({"read fails", s, true, s.readError});
    }
    for (auto& c : cases) {
        auto capture = captureOf(c.script);
        QString error;
        ASSERT_EQ(capture.open(error), c.opens) << c.name;
        std::vector<float> samples;
        if (c.opens) {
            // A failing read may come after one that found nothing waiting.
            const bool ok = capture.readPackets(samples, error) && capture.readPackets(samples, error);
            EXPECT_FALSE(ok) << c.name;
        } else {
            // A failed open leaves the channel count and the sample rate at zero.
            EXPECT_EQ(capture.channelCount(), 0) << c.name;
            EXPECT_EQ(capture.sampleRate(), 0) << c.name;
        }
        // Whichever call failed, open or one of the two reads, it must have set error to the
        // expected text.
        EXPECT_EQ(error.toStdString(), c.expected.toStdString()) << c.name;
    }
    // An empty script builds a source on which open is never called, so the read must fail with
    // the not-initialised text.
    WasapiLoopbackCapture unopened = captureOf({});
    QString error;
    std::vector<float> samples;
    EXPECT_FALSE(unopened.readPackets(samples, error));
    EXPECT_EQ(error, QStringLiteral("PulseAudio 监视源尚未初始化"));
}

TEST(LoopbackCaptureTest, ChannelsMapToStereo) {
    std::vector<float> stereo;
    // Mono input duplicates each sample into both left and right.
    StereoResampler::appendStereo({0.1f, 0.2f, 0.3f}, 1, stereo);
    EXPECT_EQ(stereo, (std::vector<float>{0.1f, 0.1f, 0.2f, 0.2f, 0.3f, 0.3f}));
    stereo.clear();
    StereoResampler::appendStereo({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 6, stereo);
    EXPECT_EQ(stereo, (std::vector<float>{1, 2, 7, 8})); // a trailing partial frame is ignored
}

TEST(LoopbackCaptureTest, ResamplingInPacketsMatchesOnePassAndKeepsTheRate) {
    for (const int rate : {44100, 48000, 96000, 22050}) {
        const auto input = test::sineWave(1000.0, 0.5, rate, 2, rate);
        std::vector<float> whole = input;
        double wholePosition = 0.0;
        std::vector<float> expected;
        StereoResampler::resampleTo48k(whole, rate, wholePosition, expected);

        std::vector<float> pending;
        double position = 0.0;
        std::vector<float> output;
        // For example, 44100 gives 441 × 2 + 6 = 888 samples per packet, so packet boundaries
        // drift against whole stereo frames and against 10 ms.
        const std::size_t packet = static_cast<std::size_t>(rate / 100) * 2 + 6; // 10 ms and a bit
        for (std::size_t at = 0; at < input.size(); at += packet) {
            pending.insert(pending.end(), input.begin() + static_cast<std::ptrdiff_t>(at),
                           input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + packet)));
            // pending keeps the unconsumed input and position carries the fractional read point
            // between calls, so the chunked output must match the single pass to within 1e-6.
            StereoResampler::resampleTo48k(pending, rate, position, output);
            // At least one stereo frame always stays in pending, to interpolate against the next
            // packet.
            EXPECT_GE(pending.size(), 2u);
        }
        ASSERT_EQ(output.size(), expected.size()) << rate;
        for (std::size_t i = 0; i < output.size(); ++i) {
            ASSERT_NEAR(output[i], expected[i], 1e-6) << rate << " at " << i;
        }
        // One second in gives one second out, less the input frame held back for the next pass.
        EXPECT_NEAR(static_cast<double>(output.size() / 2), 48000.0, 48000.0 / rate + 1.0) << rate;
        const auto left = test::channel(output, 2, 0);
        EXPECT_NEAR(test::estimateFrequency(left, 48000), 1000.0, 1.0) << rate;
    }
}

TEST(LoopbackCaptureTest, At48kSamplesPassThroughOnePassLate) {
    std::vector<float> input{1, 2, 3, 4, 5, 6};
    double position = 0.0;
    std::vector<float> output;
    StereoResampler::resampleTo48k(input, 48000, position, output);
    // Three input frames give two output frames; the last frame, {5, 6}, waits in input until more
    // samples arrive.
    EXPECT_EQ(output, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(input, (std::vector<float>{5, 6}));
    input.insert(input.end(), {7, 8});
    StereoResampler::resampleTo48k(input, 48000, position, output);
    // After 7 and 8 arrive, {5, 6} is emitted and {7, 8} is held back in turn.
    EXPECT_EQ(output, (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // A rate of zero would never advance: nothing happens instead of a hang.
    StereoResampler::resampleTo48k(input, 0, position, output);
    EXPECT_EQ(output.size(), 6u);
}

} // namespace
} // namespace quor
