#pragma once

#include "transport/NackStats.h"
#include "transport/NackTrackerConfig.h"

#include <QtGlobal>
#include <map>
#include <vector>

namespace quor {

// Bounded record of the RTP packets missing on one incoming track, and the schedule of their NACKs.
// Sequence numbers are extended to 64 bits around the highest one seen, so wrap-around at 65 536 needs no
// special case. Not thread-safe: its owner serialises access.
class NackGapTracker {
public:
    explicit NackGapTracker(const NackTrackerConfig& config);

    // Accounts one received RTP packet.
    void onPacket(quint16 sequence, qint64 nowMs);
    // Sequence numbers to NACK now, ascending; gives up the entries that can no longer be repaired.
    // rttMs < 0 means unknown.
    std::vector<quint16> collectDue(qint64 nowMs, qint64 rttMs);
    void setRetransmitDeadline(qint64 deadlineMs);
    NackStats snapshot() const;

    const NackTrackerConfig& config() const { return m_config; }

private:
    struct MissingPacket {
        qint64 firstSeenMs = 0;
        qint64 nextNackAtMs = 0;
        int nackCount = 0;
    };

    void onForwardJump(qint64 distance, qint64 nowMs);
    void onLatePacket(qint64 distance, qint64 nowMs);

    NackTrackerConfig m_config;
    bool m_started = false;
    quint64 m_highestSequence = 0;
    std::map<quint64, MissingPacket> m_entries; // extended sequence number -> entry
    NackStats m_stats;
    double m_recoveryTimeSumMs = 0.0;
    quint64 m_recoverySamples = 0;
};

} // namespace quor
