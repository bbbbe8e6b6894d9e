/*
 * Checks AudioJitterBuffer's rules by running playback steps and comparing each trace with an
 * expected string. Each test starts a fresh buffer, inserts frames and then calls next, concealed,
 * takeLowest or reset in the order a player would. Frames carry their sequence as payload, so a
 * played frame can be checked against its number. The last test checks
 * ViewerAudioPipeline::toSinkPcm, which turns samples into 16-bit or float bytes.
 */
#include "media/AudioJitterBuffer.h"

#include "media/ViewerAudioPipeline.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace quor {
namespace {

// The payload is the decimal sequence, so play can check that the bytes handed out belong to the
// frame with that number.
EncodedAudioFrame frameWith(quint32 sequence) {
    EncodedAudioFrame frame;
    frame.sequence = sequence;
    frame.data = QByteArray::number(sequence);
    return frame;
}

// Runs `ticks` playback steps with concealment that succeeds and writes them as "P<seq>", "C" or "W".
std::string play(AudioJitterBuffer& buffer, int ticks) {
    std::string trace;
    for (int i = 0; i < ticks; ++i) {
        EncodedAudioFrame frame;
        switch (buffer.next(frame)) {
        case AudioJitterBuffer::Step::Wait:
            trace += "W ";
            break;
        case AudioJitterBuffer::Step::Conceal:
            buffer.concealed();
            trace += "C ";
            break;
        case AudioJitterBuffer::Step::Play:
            EXPECT_EQ(frame.data, QByteArray::number(frame.sequence));
            trace += "P" + std::to_string(frame.sequence) + " ";
            break;
        }
    }
    return trace;
}

TEST(AudioJitterBufferTest, TargetIsClampedAndSetsThresholdAndCap) {
    struct Case {
        int requested;
        int stored;
        int threshold;
        int cap;
    };
    // The target is clamped to 60–140 ms (0 and -5 become 60, 141 becomes 140); the threshold is
    // target/20 rounded down and the capacity is twice that. For example, 130/20 gives 6, so the
    // cap is 12, and 79/20 gives 3.
    const Case cases[] = {{60, 60, 3, 6}, {100, 100, 5, 10}, {130, 130, 6, 12}, {141, 140, 7, 14},
                          {0, 60, 3, 6},  {-5, 60, 3, 6},    {79, 79, 3, 6},    {140, 140, 7, 14}};
    for (const auto& c : cases) {
        AudioJitterBuffer buffer;
        buffer.setTargetBufferMs(c.requested);
        EXPECT_EQ(buffer.targetBufferMs(), c.stored) << c.requested;
        EXPECT_EQ(buffer.startThreshold(), c.threshold) << c.requested;
        EXPECT_EQ(buffer.capacity(), c.cap) << c.requested;
    }
}

TEST(AudioJitterBufferTest, PlaybackRules) {
    struct Case {
        const char* name;
        int targetMs;
        std::vector<quint32> arrivals;
        int ticks;
        std::string expected;
    };
    // With a 60 ms target the threshold is 3. In "five missing" after P0, frames 6, 7 and 8 are
    // waiting, so three concealments come before the jump to 6. In the next case only 4 and 5 wait
    // after P2, which is fewer than 3, so it plays silence.
    const std::vector<Case> cases = {
        {"waits for the start threshold", 60, {10, 11}, 2, "W W "},
        {"starts at the lowest sequence", 60, {12, 10, 11}, 4, "P10 P11 P12 W "},
        {"one gap is concealed once", 60, {0, 1, 3, 4, 5}, 6, "P0 P1 C P3 P4 P5 "},
        {"five missing: three concealed, then a jump", 60, {0, 6, 7, 8}, 5, "P0 C C C P6 "},
        {"fewer than the threshold waiting: silence, no concealment",
         60,
         {0, 1, 2, 4, 5},
         6,
         "P0 P1 P2 W W W "},
        {"a larger target starts later", 100, {0, 1, 2, 3}, 2, "W W "},
        {"a duplicate replaces the earlier copy", 60, {5, 5, 6, 7}, 3, "P5 P6 P7 "},
    };
    for (const auto& c : cases) {
        AudioJitterBuffer buffer;
        buffer.setTargetBufferMs(c.targetMs);
        for (const quint32 sequence : c.arrivals) {
            buffer.insert(frameWith(sequence));
        }
        EXPECT_EQ(play(buffer, c.ticks), c.expected) << c.name;
    }
}

TEST(AudioJitterBufferTest, CapPushesOutTheOldestAndTheHoleIsConcealed) {
    AudioJitterBuffer buffer;
    // Seven inserts into a default buffer that holds 6: frame 0 is pushed out, so playback starts
    // at 1.
    for (quint32 sequence = 0; sequence < 7; ++sequence) {
        buffer.insert(frameWith(sequence));
    }
    EXPECT_EQ(buffer.size(), 6);
    EXPECT_EQ(play(buffer, 1), "P1 ");

    // Playing: a frame pushed out by the cap becomes a single concealed frame.
    AudioJitterBuffer playing;
    for (quint32 sequence = 0; sequence < 3; ++sequence) {
        playing.insert(frameWith(sequence));
    }
    EXPECT_EQ(play(playing, 3), "P0 P1 P2 ");
    // Frames 3 to 9 are seven frames against a cap of 6, so 3 is evicted while it is the next one
    // expected; it is concealed once, then 4 plays.
    for (quint32 sequence = 3; sequence < 10; ++sequence) {
        playing.insert(frameWith(sequence)); // 3 falls out when 9 arrives
    }
    EXPECT_EQ(play(playing, 4), "C P4 P5 P6 ");
}

TEST(AudioJitterBufferTest, LateFrameInterleavedWithConcealment) {
    AudioJitterBuffer buffer;
    for (const quint32 sequence : {0u, 1u, 2u, 4u, 5u, 6u}) {
        buffer.insert(frameWith(sequence));
    }
    EXPECT_EQ(play(buffer, 4), "P0 P1 P2 C ");
    // 3 arrives after it was concealed: it is older than everything expected and is played at the next jump.
    buffer.insert(frameWith(3));
    EXPECT_EQ(play(buffer, 3), "P4 P5 P6 ");
    EXPECT_EQ(buffer.size(), 1);
    // With {3, 9, 10} buffered and 7 expected, the jump takes the lowest frame, 3; after that only
    // two frames wait, which is fewer than the threshold.
    buffer.insert(frameWith(9));
    buffer.insert(frameWith(10));
    EXPECT_EQ(play(buffer, 2), "P3 W ");

    // A new upstream track numbers its frames from a low value again: they wait until the threshold is
    // buffered and playback then continues from them.
    AudioJitterBuffer restarted;
    for (quint32 sequence = 100; sequence < 104; ++sequence) {
        restarted.insert(frameWith(sequence));
    }
    EXPECT_EQ(play(restarted, 4), "P100 P101 P102 P103 ");
    restarted.insert(frameWith(1));
    restarted.insert(frameWith(2));
    // Only 1 and 2 are buffered below 100's successors, under the threshold of 3, so the buffer
    // waits.
    EXPECT_EQ(play(restarted, 1), "W ");
    restarted.insert(frameWith(3));
    EXPECT_EQ(play(restarted, 4), "P1 P2 P3 W ");
}

TEST(AudioJitterBufferTest, FailedConcealmentPlaysTheLowestFrameAndResetForgetsThePosition) {
    AudioJitterBuffer buffer;
    for (const quint32 sequence : {0u, 2u, 3u, 4u}) {
        buffer.insert(frameWith(sequence));
    }
    EncodedAudioFrame frame;
    ASSERT_EQ(buffer.next(frame), AudioJitterBuffer::Step::Play);
    ASSERT_EQ(buffer.next(frame), AudioJitterBuffer::Step::Conceal);
    // takeLowest is the path used when concealment fails: it hands out frame 2 and moves the next
    // expected sequence past it to 3.
    ASSERT_TRUE(buffer.takeLowest(frame));
    EXPECT_EQ(frame.sequence, 2u);
    EXPECT_EQ(buffer.nextSequence(), 3u);

    // reset empties the buffer and forgets the position, so takeLowest on it returns false.
    buffer.reset();
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_FALSE(buffer.primed());
    EXPECT_FALSE(buffer.takeLowest(frame));
}

TEST(AudioJitterBufferTest, SamplesConvertToTheSinkFormat) {
    // Samples are clamped to ±1 and scaled by 32767 with truncation: 0.5 gives 16383.5 → 16383,
    // 0.99999 gives 32766.67 → 32766, and -1.5 gives -32767, never -32768. Eight samples make 16
    // bytes as int16 and 32 bytes as float, and the float bytes equal the input, even the
    // unclamped 1.5.
    const std::vector<float> samples{1.5f, -1.5f, 0.5f, -0.5f, 0.0f, 1.0f, -1.0f, 0.99999f};
    const QByteArray int16 = ViewerAudioPipeline::toSinkPcm(samples, false);
    ASSERT_EQ(int16.size(), 16);
    std::vector<qint16> values(samples.size());
    std::memcpy(values.data(), int16.constData(), static_cast<std::size_t>(int16.size()));
    EXPECT_EQ(values, (std::vector<qint16>{32767, -32767, 16383, -16383, 0, 32767, -32767, 32766}));

    const QByteArray asFloat = ViewerAudioPipeline::toSinkPcm(samples, true);
    ASSERT_EQ(asFloat.size(), 32);
    EXPECT_EQ(std::memcmp(asFloat.constData(), samples.data(), 32), 0);
}

} // namespace
} // namespace quor
