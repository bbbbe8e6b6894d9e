#pragma once

#include <QString>

namespace quor {

// The verdict on one candidate parent. Estimates and score are filled in for ineligible candidates too.
struct CandidateEvaluation {
    quint64 nodeId = 0;
    QString displayName;
    bool eligible = false;
    QString rejectReason; // empty when eligible
    double estimatedLatencyMs = 0;
    double estimatedImpairment = 0;
    double score = 0; // 0..1, higher is better
};

} // namespace quor
