/*
 * Scores candidate parents from their probe results and path vectors. evaluateCandidate() computes
 * latency and impairment estimates and a score for every candidate, then applies the rejection
 * checks in a fixed order, so a rejected candidate still carries its numbers. rankCandidates()
 * sorts those evaluations with ranksBefore(). bestEffortCandidate() picks the top score among
 * answered probes.
 */
#include "signaling/ParentSelector.h"

#include <algorithm>
#include <cmath>

namespace quor {
namespace {

constexpr quint64 kHostNodeId = 0;
constexpr int kMaxDepth = 2;
constexpr double kScoreTolerance = 1e-9;

// Impairment charged to the probed hop itself, from the probe's median round-trip time.
double hopImpairment(double rttMs) {
    // A failed probe (negative time) is still charged 0.05. Up to 100 ms the hop costs nothing,
    // and the charge steps up at 250 and 350 ms.
    if (rttMs < 0)
        return 0.05;
    if (rttMs <= 100)
        return 0.0;
    if (rttMs <= 250)
        return 0.035;
    if (rttMs <= 350)
        return 0.2;
    return 0.6;
}

// 1 at zero, 1/2 at the half point, falling with the given steepness.
double halfPointScore(double value, double halfPoint, double exponent) {
    // For example, a value of 350 against a half point of 700 with exponent 4 gives 1 / (1 +
    // 0.0625) ≈ 0.94.
    if (value == 0)
        return 1.0;
    return 1.0 / (1.0 + std::pow(value / halfPoint, exponent));
}

bool ranksBefore(const CandidateEvaluation& a, const CandidateEvaluation& b) {
    if (a.eligible != b.eligible)
        return a.eligible;
    if (std::abs(a.score - b.score) > kScoreTolerance)
        return a.score > b.score;
    return a.nodeId < b.nodeId;
}

} // namespace

CandidateEvaluation ParentSelector::evaluateCandidate(const CandidateMeasurement& m,
                                                      const SelectionContext& context) const {
    const PathVector& v = m.pathVector;
    const bool fresh = m.hasPathVector && v.isFresh(context.nowMs, maxVectorAgeMs);
    const bool isHost = m.nodeId == kHostNodeId;
    const double rtt = m.medianRttMs;

    CandidateEvaluation e;
    e.nodeId = m.nodeId;
    e.displayName = m.displayName;
    // Half the median RTT for the probed hop, plus the candidate's path latency and weighted queue
    // delay when its vector is fresh, plus a fixed cost. RTT 80, path 100 and queue 20 give 40 +
    // 100 + 26 + 60 = 226 ms.
    e.estimatedLatencyMs = (rtt > 0 ? rtt * 0.5 : 0.0) +
                           (fresh ? v.pathLatencyMs + egressQueueWeight * v.egressQueueDelayP90Ms : 0.0) +
                           fixedLatencyMs;
    const double path = fresh ? v.pathImpairment : (isHost ? 0.0 : defaultRelayImpairment);
    const double hop = hopImpairment(rtt);
    // Hop and path combine as independent losses. Hop 0 and path 0.02 give 0.02, which scores 1 /
    // (1 + 0.5^2.5) ≈ 0.85.
    e.estimatedImpairment = 1.0 - (1.0 - std::clamp(hop, 0.0, 1.0)) * (1.0 - std::clamp(path, 0.0, 1.0));

    const double impairmentScore =
        halfPointScore(std::clamp(e.estimatedImpairment, 0.0, 1.0), impairmentHalfPoint, impairmentExponent);
    const double latencyScore =
        halfPointScore(std::max(e.estimatedLatencyMs, 0.0), latencyHalfPointMs, latencyExponent);
    e.score = std::pow(latencyScore, latencyWeight) * std::pow(impairmentScore, impairmentWeight);

    auto reject = [&e](const char* reason) {
        e.rejectReason = QString::fromLatin1(reason);
        return e;
    };
    // The first failed check is the reason kept. A candidate already at depth 2 is refused, since
    // the Viewer would sit at depth 3. A Host with no fresh vector passes the stale check and
    // skips the vector checks.
    if (m.nodeId == context.selfNodeId)
        return reject("self");
    if (m.depth + 1 > kMaxDepth)
        return reject("depth");
    if (rtt < 0)
        return reject("probe-failed");
    if (!fresh && !isHost)
        return reject("stale-vector");
    if (fresh) {
        if (!v.accepting)
            return reject("not-accepting");
        // For example, a 4000 kbps room needs at least 4600 kbps of reported headroom.
        if (v.uplinkHeadroomKbps < context.roomBitrateKbps * headroomFactor)
            return reject("no-headroom");
        if (v.pathImpairment > maxPathImpairment)
            return reject("path-impaired");
    }
    if (e.estimatedLatencyMs > maxLatencyMs)
        return reject("latency-ceiling");
    e.eligible = true;
    return e;
}

QList<CandidateEvaluation> ParentSelector::rankCandidates(const QList<CandidateMeasurement>& measurements,
                                                          const SelectionContext& context) const {
    QList<CandidateEvaluation> ranked;
    ranked.reserve(measurements.size());
    for (const CandidateMeasurement& m : measurements)
        ranked.append(evaluateCandidate(m, context));
    std::stable_sort(ranked.begin(), ranked.end(), ranksBefore);
    return ranked;
}

std::optional<CandidateEvaluation>
ParentSelector::bestEffortCandidate(const QList<CandidateMeasurement>& measurements,
                                    const SelectionContext& context) const {
    std::optional<CandidateEvaluation> best;
    for (const CandidateMeasurement& m : measurements) {
        // Eligibility is never checked here, so a rejected candidate can still be returned.
        if (m.medianRttMs < 0)
            continue;
        CandidateEvaluation e = evaluateCandidate(m, context);
        const bool better = !best || e.score > best->score ||
                            (std::abs(e.score - best->score) <= kScoreTolerance && e.nodeId < best->nodeId);
        if (better)
            best = std::move(e);
    }
    return best;
}

} // namespace quor
