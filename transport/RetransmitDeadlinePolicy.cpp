#include "transport/RetransmitDeadlinePolicy.h"

#include <algorithm>
#include <cmath>

namespace quor {

namespace {

// Deadlines that are always worth scoring, whatever the round-trip time.
constexpr qint64 kFixedCandidatesMs[] = {30, 60, 100, 150, 200, 300, 400, 500};

// A later candidate must beat the best by more than this, so near ties keep the shorter deadline.
constexpr double kScoreTieMargin = 1e-9;

constexpr double kMinLossRatio = 0.0001;
constexpr double kMaxLossRatio = 0.9;

// 1 / (1 + (value / scale)^exponent): 1 at no effect, falling towards 0 as the effect outgrows its scale.
double falloff(double value, double scale, double exponent) {
    if (value <= 0.0) {
        return 1.0;
    }
    if (scale <= 0.0) {
        return 0.0;
    }
    return 1.0 / (1.0 + std::pow(value / scale, exponent));
}

} // namespace

RetransmitDeadlinePolicy RetransmitDeadlinePolicy::video() {
    return RetransmitDeadlinePolicy{};
}

RetransmitDeadlinePolicy RetransmitDeadlinePolicy::audio() {
    RetransmitDeadlinePolicy policy;
    policy.minDeadlineMs = 60;
    policy.maxDeadlineMs = 140;
    policy.retransmitRounds = 2;
    return policy;
}

std::vector<qint64> RetransmitDeadlinePolicy::candidates(const RetransmitDeadlineInputs& inputs) const {
    std::vector<qint64> result{minDeadlineMs, maxDeadlineMs};
    const qint64 rtt = std::max<qint64>(inputs.rttMs, 0);
    const qint64 spacing = std::max({rtt, stepMs, qint64{1}});
    // The smallest deadline that still leaves room for i retransmission rounds.
    for (int i = 1; i <= retransmitRounds; ++i) {
        result.push_back(rtt + 1 + i * spacing);
    }
    result.insert(result.end(), std::begin(kFixedCandidatesMs), std::end(kFixedCandidatesMs));
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

double RetransmitDeadlinePolicy::score(const RetransmitDeadlineInputs& inputs, qint64 deadlineMs) const {
    const qint64 rtt = std::max<qint64>(inputs.rttMs, 0);
    int rounds = 0;
    if (deadlineMs - rtt >= 1) {
        const qint64 spacing = std::max({rtt, stepMs, qint64{1}});
        rounds = static_cast<int>(std::min<qint64>((deadlineMs - rtt) / spacing, retransmitRounds));
    }

    // Share of gaps still unrepaired after the rounds that fit; with no round every gap stays open.
    const double loss = std::clamp(inputs.lossRatio, kMinLossRatio, kMaxLossRatio);
    const double residualShare = rounds > 0 ? std::pow(loss, rounds) : 1.0;
    const double exposure =
        std::max(inputs.gapsPerSecond, 0.0) * residualShare * std::max(inputs.impactMs, 0.0) / 1000.0;
    const double hurtProbability = std::clamp(1.0 - std::exp(-exposure), 0.0, 1.0);

    const double residualTerm = falloff(hurtProbability, residualScale, residualExponent);
    const double latencyMs = std::max<double>(deadlineMs + std::max<qint64>(inputs.halfRttMs, 0), 0.0);
    const double latencyTerm = falloff(latencyMs, latencyScaleMs, latencyExponent);
    return std::pow(residualTerm, residualWeight) * std::pow(latencyTerm, latencyWeight);
}

qint64 RetransmitDeadlinePolicy::choose(const RetransmitDeadlineInputs& inputs) const {
    qint64 result = std::min(minDeadlineMs, maxDeadlineMs);
    double best = -1.0;
    for (const qint64 deadline : candidates(inputs)) {
        if (deadline < minDeadlineMs || deadline > maxDeadlineMs) {
            continue;
        }
        const double candidateScore = score(inputs, deadline);
        if (candidateScore > best + kScoreTieMargin) {
            result = deadline;
            best = candidateScore;
        }
    }
    return result;
}

} // namespace quor
