#include "transport/RetransmitDeadlinePolicy.h"

#include <gtest/gtest.h>
#include <vector>

using quor::RetransmitDeadlineInputs;
using quor::RetransmitDeadlinePolicy;

namespace {

RetransmitDeadlineInputs typicalLink(double impactMs) {
    RetransmitDeadlineInputs inputs;
    inputs.rttMs = 50;
    inputs.halfRttMs = 25;
    inputs.gapsPerSecond = 2.0;
    inputs.impactMs = impactMs;
    inputs.lossRatio = 0.02;
    return inputs;
}

} // namespace

TEST(RetransmitDeadlinePolicy, ConfigurationsMatchTheirMedia) {
    const auto video = RetransmitDeadlinePolicy::video();
    const auto audio = RetransmitDeadlinePolicy::audio();
    EXPECT_EQ(video.minDeadlineMs, 30);
    EXPECT_EQ(video.maxDeadlineMs, 500);
    EXPECT_EQ(video.retransmitRounds, 3);
    EXPECT_EQ(audio.minDeadlineMs, 60);
    EXPECT_EQ(audio.maxDeadlineMs, 140);
    EXPECT_EQ(audio.retransmitRounds, 2);
    for (const auto& policy : {video, audio}) {
        EXPECT_DOUBLE_EQ(policy.residualScale, 0.04);
        EXPECT_DOUBLE_EQ(policy.residualExponent, 2.5);
        EXPECT_DOUBLE_EQ(policy.latencyScaleMs, 700.0);
        EXPECT_DOUBLE_EQ(policy.latencyExponent, 4.0);
        EXPECT_DOUBLE_EQ(policy.residualWeight, 1.0);
        EXPECT_DOUBLE_EQ(policy.latencyWeight, 0.7);
        EXPECT_EQ(policy.stepMs, 20);
    }
}

// A 50 ms link with 2% loss: the video deadline leaves room for two rounds, audio for one.
TEST(RetransmitDeadlinePolicy, TypicalLinkWorkedExample) {
    const auto video = RetransmitDeadlinePolicy::video();
    const auto inputs = typicalLink(145.0);
    EXPECT_EQ(video.candidates(inputs),
              (std::vector<qint64>{30, 60, 100, 101, 150, 151, 200, 201, 300, 400, 500}));
    EXPECT_NEAR(video.score(inputs, 150), 0.9973, 0.00005);
    EXPECT_NEAR(video.score(inputs, 200), 0.9926, 0.00005);
    EXPECT_NEAR(video.score(inputs, 100), 0.9914, 0.00005);
    EXPECT_EQ(video.choose(inputs), 150);

    const auto audio = RetransmitDeadlinePolicy::audio();
    const auto audioInputs = typicalLink(20.0);
    std::vector<qint64> inBounds;
    for (const qint64 candidate : audio.candidates(audioInputs)) {
        if (candidate >= audio.minDeadlineMs && candidate <= audio.maxDeadlineMs) {
            inBounds.push_back(candidate);
        }
    }
    EXPECT_EQ(inBounds, (std::vector<qint64>{60, 100, 101, 140}));
    EXPECT_EQ(audio.choose(audioInputs), 100);
}

struct ChooseCase {
    const char* name;
    bool video;
    qint64 rttMs;
    double gapsPerSecond;
    double lossRatio;
    qint64 expected;
};

class RetransmitDeadlineChoice : public testing::TestWithParam<ChooseCase> {};

TEST_P(RetransmitDeadlineChoice, StaysWithinBoundsAndPicksExpected) {
    const ChooseCase& c = GetParam();
    const auto policy = c.video ? RetransmitDeadlinePolicy::video() : RetransmitDeadlinePolicy::audio();
    RetransmitDeadlineInputs inputs;
    inputs.rttMs = c.rttMs;
    inputs.halfRttMs = c.rttMs / 2;
    inputs.gapsPerSecond = c.gapsPerSecond;
    inputs.impactMs = c.video ? 145.0 : 20.0;
    inputs.lossRatio = c.lossRatio;
    const qint64 chosen = policy.choose(inputs);
    EXPECT_GE(chosen, policy.minDeadlineMs);
    EXPECT_LE(chosen, policy.maxDeadlineMs);
    EXPECT_EQ(chosen, c.expected);
}

// Expected values follow from the scoring: without gaps only latency counts, so the shortest deadline
// wins; with a long RTT the rounds that would need 601 or 801 ms are out of bounds; a negative RTT
// counts as 0, so rounds are 20 ms apart (21, 41, 61).
INSTANTIATE_TEST_SUITE_P(
    Table, RetransmitDeadlineChoice,
    testing::Values(ChooseCase{"videoNoGaps", true, 50, 0.0, 0.02, 30},
                    ChooseCase{"audioNoGaps", false, 50, 0.0, 0.02, 60},
                    ChooseCase{"videoNegativeGapsCountAsNone", true, 50, -3.0, 0.02, 30},
                    ChooseCase{"videoLongRttStaysInBounds", true, 200, 20.0, 0.5, 400},
                    ChooseCase{"audioHugeRttFallsBackToMinimum", false, 1000, 5.0, 0.1, 60},
                    ChooseCase{"videoNegativeRttActsAsZero", true, -10, 2.0, 0.02, 41}),
    [](const testing::TestParamInfo<ChooseCase>& info) { return std::string(info.param.name); });

TEST(RetransmitDeadlinePolicy, LongRttCandidatesBeyondBoundsAreNeverChosen) {
    const auto video = RetransmitDeadlinePolicy::video();
    RetransmitDeadlineInputs inputs;
    inputs.rttMs = 200;
    inputs.halfRttMs = 100;
    const auto candidates = video.candidates(inputs);
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), 601), candidates.end());
    EXPECT_NE(std::find(candidates.begin(), candidates.end(), 801), candidates.end());
    for (double gaps : {0.0, 1.0, 50.0, 1000.0}) {
        for (double loss : {0.0001, 0.1, 0.9}) {
            inputs.gapsPerSecond = gaps;
            inputs.lossRatio = loss;
            EXPECT_LE(video.choose(inputs), 500) << gaps << " " << loss;
        }
    }
}

// Equal scores (here: everything scores 0 because the latency scale is 0) keep the smallest deadline.
TEST(RetransmitDeadlinePolicy, TiesGoToTheSmallerDeadline) {
    auto policy = RetransmitDeadlinePolicy::video();
    policy.latencyScaleMs = 0.0;
    const auto inputs = typicalLink(145.0);
    EXPECT_DOUBLE_EQ(policy.score(inputs, 30), 0.0);
    EXPECT_DOUBLE_EQ(policy.score(inputs, 500), 0.0);
    EXPECT_EQ(policy.choose(inputs), 30);

    // Scores that differ by less than the tie margin also keep the smaller one: with no gaps and a
    // latency scale so large that every latency term rounds to 1, every candidate ties.
    policy = RetransmitDeadlinePolicy::video();
    policy.latencyScaleMs = 1e12;
    RetransmitDeadlineInputs quiet;
    EXPECT_EQ(policy.choose(quiet), 30);
}

TEST(RetransmitDeadlinePolicy, ScoreEdgeTerms) {
    auto policy = RetransmitDeadlinePolicy::video();
    RetransmitDeadlineInputs inputs = typicalLink(145.0);
    // A deadline that does not exceed the RTT allows no round: every gap stays unrepaired.
    const double noRound = policy.score(inputs, 50);
    const double oneRound = policy.score(inputs, 101);
    EXPECT_LT(noRound, oneRound);
    // Loss ratios outside 0.0001..0.9 are limited: 0 behaves like 0.0001, 1 like 0.9.
    inputs.lossRatio = 0.0;
    const double zeroLoss = policy.score(inputs, 150);
    inputs.lossRatio = 0.0001;
    EXPECT_DOUBLE_EQ(zeroLoss, policy.score(inputs, 150));
    inputs.lossRatio = 1.0;
    const double fullLoss = policy.score(inputs, 150);
    inputs.lossRatio = 0.9;
    EXPECT_DOUBLE_EQ(fullLoss, policy.score(inputs, 150));
    // A residual scale of 0 makes any residual loss fatal, while no gaps at all keep the term at 1.
    policy.residualScale = 0.0;
    EXPECT_DOUBLE_EQ(policy.score(inputs, 150), 0.0);
    inputs.gapsPerSecond = 0.0;
    EXPECT_GT(policy.score(inputs, 150), 0.0);
}
