#include "transport/NackGapTracker.h"

#include <gtest/gtest.h>
#include <vector>

using quor::NackGapTracker;
using quor::NackTrackerConfig;

namespace {

using Seqs = std::vector<quint16>;

} // namespace

TEST(NackGapTracker, ConfigurationsAndClamping) {
    const auto video = NackTrackerConfig::video(7);
    EXPECT_EQ(video.retransmitDeadlineMs, 200);
    EXPECT_EQ(video.maxNacksPerPacket, 3);
    EXPECT_EQ(video.minNackIntervalMs, 20);
    EXPECT_EQ(video.defaultRttMs, 50);
    EXPECT_EQ(video.maxGap, 96);
    EXPECT_EQ(video.maxTracked, 256);
    EXPECT_EQ(video.firstNackDelayMs, 7);
    const auto audio = NackTrackerConfig::audio(0);
    EXPECT_EQ(audio.retransmitDeadlineMs, 60);
    EXPECT_EQ(audio.maxNacksPerPacket, 2);
    EXPECT_EQ(audio.maxGap, 32);
    EXPECT_EQ(audio.maxTracked, 64);

    NackTrackerConfig broken;
    broken.retransmitDeadlineMs = -5;
    broken.maxNacksPerPacket = 0;
    broken.defaultRttMs = 0;
    broken.maxTracked = -1;
    const NackGapTracker tracker(broken);
    EXPECT_EQ(tracker.config().retransmitDeadlineMs, 1);
    EXPECT_EQ(tracker.config().maxNacksPerPacket, 1);
    EXPECT_EQ(tracker.config().defaultRttMs, 1);
    EXPECT_EQ(tracker.config().maxTracked, 1);

    NackGapTracker adjustable(video);
    adjustable.setRetransmitDeadline(0);
    EXPECT_EQ(adjustable.config().retransmitDeadlineMs, 1);
    adjustable.setRetransmitDeadline(350);
    EXPECT_EQ(adjustable.config().retransmitDeadlineMs, 350);
}

struct JumpCase {
    const char* name;
    quint16 first;
    quint16 second;
    int tracked;
    quint64 resets;
    quint64 givenUp;
    Seqs due; // NACKed at once (no first-NACK delay)
};

class NackGapJump : public testing::TestWithParam<JumpCase> {};

TEST_P(NackGapJump, TracksOrResets) {
    const JumpCase& c = GetParam();
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(c.first, 1000);
    tracker.onPacket(c.second, 1000);
    auto stats = tracker.snapshot();
    EXPECT_EQ(stats.tracked, c.tracked);
    EXPECT_EQ(stats.resets, c.resets);
    EXPECT_EQ(stats.givenUp, c.givenUp);
    if (!c.due.empty()) {
        EXPECT_EQ(tracker.collectDue(1000, 50), c.due);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NackGapJump,
    testing::Values(JumpCase{"consecutive", 100, 101, 0, 0, 0, {}},
                    JumpCase{"duplicateOfHighest", 100, 100, 0, 0, 0, {}},
                    JumpCase{"oneMissing", 100, 102, 1, 0, 0, {101}},
                    JumpCase{"largestTrackedGap", 100, 197, 96, 0, 0, {}},
                    JumpCase{"gapAboveMaximumResets", 100, 198, 0, 1, 0, {}},
                    JumpCase{"wrapsAt65536", 65535, 1, 1, 0, 0, {0}},
                    JumpCase{"wrapWithTwoMissing", 65534, 1, 2, 0, 0, {65535, 0}},
                    // 32 768 ahead is read as 32 768 behind: a late packet before the stream's start.
                    JumpCase{"halfRangeCountsAsLate", 100, 32868, 0, 0, 0, {}}),
    [](const testing::TestParamInfo<JumpCase>& info) { return std::string(info.param.name); });

TEST(NackGapTracker, ResetGivesUpEverythingTracked) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(100, 0);
    tracker.onPacket(110, 0); // 9 missing
    tracker.onPacket(1000, 0);
    auto stats = tracker.snapshot();
    EXPECT_EQ(stats.tracked, 0);
    EXPECT_EQ(stats.givenUp, 9u);
    EXPECT_EQ(stats.resets, 1u);
    // Tracking continues from the new highest packet.
    tracker.onPacket(1002, 0);
    EXPECT_EQ(tracker.collectDue(0, 50), Seqs{1001});
}

TEST(NackGapTracker, EvictsOldestAtTrackedLimit) {
    NackGapTracker tracker(NackTrackerConfig::audio(0)); // at most 64 tracked, gaps up to 32
    tracker.onPacket(0, 0);
    tracker.onPacket(33, 0); // 1..32 missing
    tracker.onPacket(66, 0); // 34..65 missing: 64 tracked
    EXPECT_EQ(tracker.snapshot().tracked, 64);
    tracker.onPacket(70, 0); // 67..69: evicts 1, 2, 3
    auto stats = tracker.snapshot();
    EXPECT_EQ(stats.tracked, 64);
    EXPECT_EQ(stats.givenUp, 3u);
    const Seqs due = tracker.collectDue(0, 10);
    ASSERT_EQ(due.size(), 64u);
    EXPECT_EQ(due.front(), 4);
    EXPECT_EQ(due.back(), 69);
    // A late copy of an evicted packet is not missing any more: nothing changes.
    tracker.onPacket(2, 1);
    stats = tracker.snapshot();
    EXPECT_EQ(stats.recovered + stats.recoveredBeforeNack, 0u);
    EXPECT_EQ(stats.tracked, 64);
}

TEST(NackGapTracker, LatePacketsCountAsRecoveredOrReordered) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(100, 1000);
    tracker.onPacket(104, 1000); // 101, 102, 103 missing
    tracker.onPacket(101, 1005); // before any NACK: reordering
    EXPECT_EQ(tracker.collectDue(1010, 50), (Seqs{102, 103}));
    tracker.onPacket(102, 1040); // after its NACK: 40 ms from gap to recovery
    tracker.onPacket(103, 1060); // 60 ms
    tracker.onPacket(102, 1070); // a second copy changes nothing
    tracker.onPacket(50, 1070);  // never missing
    const auto stats = tracker.snapshot();
    EXPECT_EQ(stats.recoveredBeforeNack, 1u);
    EXPECT_EQ(stats.recovered, 2u);
    EXPECT_DOUBLE_EQ(stats.averageRecoveryMs, 50.0);
    EXPECT_EQ(stats.nacksSent, 2u);
    EXPECT_EQ(stats.tracked, 0);
    EXPECT_EQ(stats.givenUp, 0u);
}

TEST(NackGapTracker, LateZeroAfterWrapIsRecovered) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(65535, 0);
    tracker.onPacket(1, 0);
    EXPECT_EQ(tracker.collectDue(0, 50), Seqs{0});
    tracker.onPacket(0, 30);
    const auto stats = tracker.snapshot();
    EXPECT_EQ(stats.recovered, 1u);
    EXPECT_EQ(stats.tracked, 0);
}

TEST(NackGapTracker, LatePacketBeforeStreamStartIsIgnored) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(5, 0);
    tracker.onPacket(65530, 0); // 11 behind the first packet: would be negative
    tracker.onPacket(7, 0);
    const auto stats = tracker.snapshot();
    EXPECT_EQ(stats.tracked, 1);
    EXPECT_EQ(stats.recovered + stats.recoveredBeforeNack, 0u);
}

// One missing video packet on a 50 ms link: NACKed at once, at +50, at +100, and given up at +150, once
// the answer to the last NACK is overdue; batches in between neither NACK nor give up.
TEST(NackGapTracker, VideoScheduleFollowsRtt) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    const qint64 t = 5000;
    tracker.onPacket(100, t);
    tracker.onPacket(102, t);
    struct Step {
        qint64 at;
        Seqs due;
        quint64 givenUp;
    };
    const Step steps[] = {{t, {101}, 0},   {t + 20, {}, 0},     {t + 49, {}, 0},  {t + 50, {101}, 0},
                          {t + 99, {}, 0}, {t + 100, {101}, 0}, {t + 149, {}, 0}, {t + 150, {}, 1}};
    for (const Step& step : steps) {
        EXPECT_EQ(tracker.collectDue(step.at, 50), step.due) << "at +" << step.at - t;
        EXPECT_EQ(tracker.snapshot().givenUp, step.givenUp) << "at +" << step.at - t;
    }
    EXPECT_EQ(tracker.snapshot().nacksSent, 3u);
    EXPECT_EQ(tracker.snapshot().tracked, 0);
}

struct GiveUpCase {
    const char* name;
    NackTrackerConfig config;
    qint64 rttMs;
    std::vector<qint64> batches; // times after the gap at which collectDue runs
    std::vector<int> nackCounts; // NACKs returned per batch
    qint64 givenUpAt;            // batch time at which the packet is abandoned
};

class NackGiveUp : public testing::TestWithParam<GiveUpCase> {};

TEST_P(NackGiveUp, AbandonsAtTheRightBatch) {
    const GiveUpCase& c = GetParam();
    NackGapTracker tracker(c.config);
    tracker.onPacket(10, 0);
    tracker.onPacket(12, 0);
    for (size_t i = 0; i < c.batches.size(); ++i) {
        const qint64 at = c.batches[i];
        EXPECT_EQ(int(tracker.collectDue(at, c.rttMs).size()), c.nackCounts[i]) << "at " << at;
        EXPECT_EQ(tracker.snapshot().givenUp, at >= c.givenUpAt ? 1u : 0u) << "at " << at;
    }
}

namespace {

NackTrackerConfig withDelay(NackTrackerConfig config, qint64 delayMs) {
    config.firstNackDelayMs = delayMs;
    return config;
}

NackTrackerConfig withNacks(NackTrackerConfig config, int nacks) {
    config.maxNacksPerPacket = nacks;
    return config;
}

} // namespace

INSTANTIATE_TEST_SUITE_P(
    Table, NackGiveUp,
    testing::Values(
        // Audio: 60 ms deadline on a 50 ms link: one NACK, then too late 10 ms later.
        GiveUpCase{"audioTooLateForAnotherRound", NackTrackerConfig::audio(0), 50, {0, 9, 10}, {1, 0, 0}, 10},
        // An unknown RTT is taken as the 50 ms default.
        GiveUpCase{"unknownRttUsesDefault", NackTrackerConfig::audio(0), -1, {0, 9, 10}, {1, 0, 0}, 10},
        // By count: two NACKs 20 ms apart on a 1 ms link, abandoned once the second one's answer is overdue.
        GiveUpCase{"byCount",
                   withNacks(NackTrackerConfig::video(0), 2),
                   1,
                   {0, 10, 20, 39, 40},
                   {1, 0, 1, 0, 0},
                   40},
        // By expiry: the first-NACK delay outlasts the deadline, so no NACK is ever sent.
        GiveUpCase{"byExpiryBeforeFirstNack",
                   withDelay(NackTrackerConfig::video(0), 300),
                   0,
                   {0, 199, 200},
                   {0, 0, 0},
                   200},
        // By deadline: a 100 ms RTT leaves room only while now + 100 < 200.
        GiveUpCase{"byDeadlineForRtt", NackTrackerConfig::video(0), 100, {0, 99, 100}, {1, 0, 0}, 100},
        // A first-NACK delay postpones the first request.
        GiveUpCase{"firstNackDelayed",
                   withDelay(NackTrackerConfig::video(0), 30),
                   50,
                   {0, 29, 30, 80, 130, 150},
                   {0, 0, 1, 1, 1, 0},
                   150}),
    [](const testing::TestParamInfo<GiveUpCase>& info) { return std::string(info.param.name); });

TEST(NackGapTracker, DeadlineChangeAppliesToTrackedPackets) {
    NackGapTracker tracker(NackTrackerConfig::video(0));
    tracker.onPacket(1, 0);
    tracker.onPacket(3, 0);
    EXPECT_EQ(tracker.collectDue(0, 10), Seqs{2});
    tracker.setRetransmitDeadline(30);
    EXPECT_TRUE(tracker.collectDue(25, 10).empty()); // 25 + 10 >= 30
    EXPECT_EQ(tracker.snapshot().givenUp, 1u);
}
