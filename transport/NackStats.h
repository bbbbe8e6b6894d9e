#pragma once

#include <QtGlobal>

namespace quor {

// Cumulative counters of one NACK gap tracker.
struct NackStats {
    quint64 nacksSent = 0;           // sequence numbers put into NACKs, once per NACK of one packet
    quint64 recovered = 0;           // missing packets that arrived after at least one NACK
    quint64 recoveredBeforeNack = 0; // missing packets that arrived before their first NACK (reordering)
    quint64 givenUp = 0;             // missing packets abandoned, whatever the reason
    quint64 resets = 0;              // tracker cleared after an oversized gap
    double averageRecoveryMs = 0.0;  // from gap to arrival, over the recovered packets
    int tracked = 0;                 // packets missing now
};

} // namespace quor
