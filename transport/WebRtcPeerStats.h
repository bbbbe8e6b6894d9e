#pragma once

#include <QMetaType>
#include <QString>
#include <cstdint>

namespace quor {

// Statistics of one connected peer for the last statistics period. "Period" figures cover the time since
// the peer's previous report; "cumulative" ones run since the peer's incoming track set up its handlers.
struct WebRtcPeerStats {
    quint64 peerId = 0;
    QString connectionId;
    double rttMs = -1.0;            // last accepted round-trip time; -1 while none was measured
    double packetLossPercent = 0.0; // cumulative loss of the incoming video RTP stream
    double jitterMs = 0.0;          // interarrival jitter of the incoming video RTP stream
    double videoKbps = 0.0;         // received in the period, or sent when nothing was received
    double audioKbps = 0.0;
    double videoFps = 0.0;
    quint64 videoNacksSent = 0;
    quint64 videoNackRecovered = 0;
    quint64 videoNackGivenUp = 0;
    double videoNackAvgRecoveryMs = 0.0; // cumulative
    quint64 audioNacksSent = 0;
    quint64 audioNackRecovered = 0;
    quint64 audioNackGivenUp = 0;
    double audioNackAvgRecoveryMs = 0.0; // cumulative
    double frozenTimeFraction = 0.0;     // 0 to 1
    quint64 freezesStarted = 0;
    quint64 framesWhileFrozen = 0;
    double avgFreezeMs = 0.0;             // cumulative, over the freezes that have ended
    qint64 videoRetransmitDeadlineMs = 0; // 0 when no deadline was chosen on this tick
    qint64 audioRetransmitDeadlineMs = 0;
    quint64 syntheticDroppedTotal = 0; // cumulative
    quint64 syntheticDroppedVideo = 0;
    quint64 syntheticDroppedAudio = 0;
};

} // namespace quor

Q_DECLARE_METATYPE(quor::WebRtcPeerStats)
