#pragma once

#include "signaling/CandidateEvaluation.h"
#include "signaling/CandidateMeasurement.h"
#include "signaling/SelectionContext.h"

#include <QList>
#include <optional>

namespace quor {

// The scoring policy behind a Viewer's choice of parent: estimates the latency and impairment it would
// see through each probed candidate, scores them, decides eligibility and ranks. Pure: it keeps no state
// between calls, so the same inputs always give the same choice.
struct ParentSelector {
    double impairmentHalfPoint = 0.04;
    double impairmentExponent = 2.5;
    double latencyHalfPointMs = 700.0;
    double latencyExponent = 4.0;
    double impairmentWeight = 1.0;
    double latencyWeight = 0.7;
    double headroomFactor = 1.15;
    double maxPathImpairment = 0.2;
    double maxLatencyMs = 1500.0;
    double defaultRelayImpairment = 0.05;
    double egressQueueWeight = 1.3;
    double fixedLatencyMs = 60.0;
    qint64 maxVectorAgeMs = 3000;

    CandidateEvaluation evaluateCandidate(const CandidateMeasurement& measurement,
                                          const SelectionContext& context) const;
    // One evaluation per measurement: eligible first, then by score, ties (within 1e-9) to the lower id.
    QList<CandidateEvaluation> rankCandidates(const QList<CandidateMeasurement>& measurements,
                                              const SelectionContext& context) const;
    // The best-scoring candidate that answered its probe, eligible or not; none when every probe failed.
    std::optional<CandidateEvaluation> bestEffortCandidate(const QList<CandidateMeasurement>& measurements,
                                                           const SelectionContext& context) const;
};

} // namespace quor
