/*
 * Builds, checks and converts the per-node path summary used when choosing a parent. A root vector
 * is stamped with the current time. compose() derives a child's vector from its parent's by adding
 * link latency, combining impairments and capping depth at 2. isFresh() decides whether a vector
 * is recent enough to use. toJson() and fromJson() carry the vector on the wire: fromJson()
 * refuses a vector whose identity or path fields are missing or out of range, and reads the
 * capacity fields leniently.
 */
#include "signaling/PathVector.h"

#include "signaling/WireFieldReader.h"

#include <algorithm>
#include <climits>

namespace quor {
namespace {

constexpr int kMaxDepth = 2;

// A number for the optional capacity fields: anything that is not a number reads 0, negatives too.
double nonNegativeNumber(const QJsonValue& value) {
    return value.isDouble() ? std::max(value.toDouble(), 0.0) : 0.0;
}

qint64 nonNegativeWholeNumber(const QJsonValue& value) {
    return std::max<qint64>(wire::readWholeNumber(value).value_or(0), 0);
}

} // namespace

PathVector PathVector::makeRoot(qint64 nowMs) {
    PathVector root;
    root.generatedAtMs = nowMs;
    return root;
}

PathVector PathVector::compose(const PathVector& parent, quint64 ownNodeId, double linkLatencyMs,
                               double linkImpairment, qint64 nowMs) {
    PathVector own;
    own.nodeId = ownNodeId;
    // Depth never exceeds 2, so a parent already at 2 gives a child at 2 as well.
    own.depth = parent.depth >= kMaxDepth ? kMaxDepth : parent.depth + 1;
    own.pathLatencyMs = parent.pathLatencyMs + std::max(linkLatencyMs, 0.0);
    const double p = std::clamp(parent.pathImpairment, 0.0, 1.0);
    const double q = std::clamp(linkImpairment, 0.0, 1.0);
    // Losses combine as independent: a parent at 0.1 and a link at 0.05 give 1 - 0.9 * 0.95 =
    // 0.145.
    own.pathImpairment = 1.0 - (1.0 - p) * (1.0 - q);
    own.generatedAtMs = nowMs;
    return own;
}

bool PathVector::isFresh(qint64 nowMs, qint64 maxAgeMs) const {
    // A time below 1 is never fresh. This includes the 0 that a vector read without generatedAtMs
    // gets.
    if (generatedAtMs < 1)
        return false;
    const qint64 age = nowMs - generatedAtMs;
    // The window is symmetric, so a sender's clock may run ahead. With a 3000 ms limit at now
    // 10000, a vector stamped 12500 is fresh and one stamped 13500 is not.
    return age >= -maxAgeMs && age <= maxAgeMs;
}

QJsonObject PathVector::toJson() const {
    return {
        {QStringLiteral("nodeId"), static_cast<qint64>(nodeId)},
        {QStringLiteral("depth"), depth},
        {QStringLiteral("pathLatencyMs"), pathLatencyMs},
        {QStringLiteral("pathImpairment"), pathImpairment},
        {QStringLiteral("egressAuCount"), egressAuCount},
        {QStringLiteral("egressQueueDelayP90Ms"), egressQueueDelayP90Ms},
        {QStringLiteral("childCount"), childCount},
        {QStringLiteral("uplinkHeadroomKbps"), uplinkHeadroomKbps},
        {QStringLiteral("accepting"), accepting},
        {QStringLiteral("generatedAtMs"), generatedAtMs},
    };
}

std::optional<PathVector> PathVector::fromJson(const QJsonObject& object) {
    const QJsonValue nodeId = object.value(QStringLiteral("nodeId"));
    const QJsonValue depth = object.value(QStringLiteral("depth"));
    // The identity and path fields are required, and any failure here rejects the whole vector.
    // The capacity fields below instead fall back to 0.
    if (!nodeId.isDouble() || !depth.isDouble())
        return std::nullopt;
    const auto id = wire::readWholeNumber(nodeId);
    if (!id || *id < 0)
        return std::nullopt;
    const auto level = wire::readWholeNumber(depth);
    if (!level || *level < 0 || *level > kMaxDepth)
        return std::nullopt;
    const QJsonValue latency = object.value(QStringLiteral("pathLatencyMs"));
    if (!latency.isDouble() || latency.toDouble() < 0)
        return std::nullopt;
    const QJsonValue impairment = object.value(QStringLiteral("pathImpairment"));
    if (!impairment.isDouble() || impairment.toDouble() < 0 || impairment.toDouble() > 1)
        return std::nullopt;

    PathVector vector;
    vector.nodeId = static_cast<quint64>(*id);
    vector.depth = static_cast<int>(*level);
    vector.pathLatencyMs = latency.toDouble();
    vector.pathImpairment = impairment.toDouble();
    vector.egressAuCount = nonNegativeWholeNumber(object.value(QStringLiteral("egressAuCount")));
    vector.egressQueueDelayP90Ms = nonNegativeNumber(object.value(QStringLiteral("egressQueueDelayP90Ms")));
    vector.childCount = static_cast<int>(
        std::min<qint64>(nonNegativeWholeNumber(object.value(QStringLiteral("childCount"))), INT_MAX));
    vector.uplinkHeadroomKbps = nonNegativeNumber(object.value(QStringLiteral("uplinkHeadroomKbps")));
    // Only a JSON true counts. A missing value, a string or a number all read as not accepting.
    vector.accepting = object.value(QStringLiteral("accepting")) == QJsonValue(true);
    vector.generatedAtMs = wire::readWholeNumber(object.value(QStringLiteral("generatedAtMs"))).value_or(0);
    return vector;
}

} // namespace quor
