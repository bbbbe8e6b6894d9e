#pragma once

#include <QtGlobal>
#include <limits>

namespace quor {

// The facts of the moment a choice of parent is made.
struct SelectionContext {
    static constexpr quint64 kUnknownNode = std::numeric_limits<quint64>::max();

    int roomBitrateKbps = 0;
    qint64 nowMs = 0;                  // wall clock, ms since the Unix epoch
    quint64 selfNodeId = kUnknownNode; // all bits set until the own id is known
};

} // namespace quor
