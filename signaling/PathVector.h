#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <optional>

namespace quor {

// One node's summary of its path to the Host and of its room for another child. Every node sends its
// own once a second to its children; a probing Viewer uses a candidate's to estimate the path through it.
struct PathVector {
    quint64 nodeId = 0;
    int depth = 0;             // 0 at the Host, never above 2
    double pathLatencyMs = 0;  // one-way, Host to this node
    double pathImpairment = 0; // 0..1, combined over the links of the path
    qint64 egressAuCount = 0;  // video access units passed on since the previous vector
    double egressQueueDelayP90Ms = 0;
    int childCount = 0;
    double uplinkHeadroomKbps = 0;
    bool accepting = true;
    qint64 generatedAtMs = 0; // wall clock; 0 or less is never fresh

    static PathVector makeRoot(qint64 nowMs);
    // The vector of a node below `parent`, given the estimate of its link to the parent.
    static PathVector compose(const PathVector& parent, quint64 ownNodeId, double linkLatencyMs,
                              double linkImpairment, qint64 nowMs);

    // Clocks of different machines may disagree either way, so the age bound applies in both directions.
    bool isFresh(qint64 nowMs, qint64 maxAgeMs) const;

    QJsonObject toJson() const;
    // No vector when the object breaks one of the rules for the identifying and path fields; the
    // capacity fields fall back to neutral values instead.
    static std::optional<PathVector> fromJson(const QJsonObject& object);

    friend bool operator==(const PathVector&, const PathVector&) = default;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::PathVector)
