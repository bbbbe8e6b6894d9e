#pragma once

#include "rtc/mediahandler.h"
#include "transport/NackGapTracker.h"

#include <QtGlobal>
#include <functional>
#include <mutex>
#include <span>

namespace quor {

// Last handler of an incoming media track's receive chain, so it sees every received batch first. It
// tracks the RTP sequence numbers, sends RFC 4585 generic NACKs for missing packets on a schedule that
// follows the link's round-trip time, and reports packets it gives up on. It has no timer: NACK timing
// advances with each batch (RTP or RTCP) that arrives on the track.
//
// Threads: incoming() runs on the WebRTC library's threads; setRetransmitDeadline() and snapshot() on the
// main thread. The tracker is guarded by m_mutex; the give-up callback and the NACK sends run after it is
// released, so they may take other locks.
class IncomingNackHandler final : public rtc::MediaHandler {
public:
    using RttProvider = std::function<qint64()>;          // current RTT in ms, or -1 when unknown
    using GivenUpCallback = std::function<void(quint64)>; // packets newly given up in one batch
    using ClockMs = std::function<qint64()>;              // monotonic milliseconds

    IncomingNackHandler(const NackTrackerConfig& config, RttProvider rttProvider,
                        GivenUpCallback onGivenUp = {}, ClockMs clock = {});

    void incoming(rtc::message_vector& messages, const rtc::message_callback& send) override;

    void setRetransmitDeadline(qint64 deadlineMs);
    NackStats snapshot() const;

    // RFC 4585 6.2.1 limits nothing, but one message per 128 numbers keeps feedback well inside an MTU.
    static constexpr size_t kMaxSequencesPerNack = 128;

private:
    const RttProvider m_rttProvider;
    const GivenUpCallback m_onGivenUp;
    const ClockMs m_clock;

    mutable std::mutex m_mutex; // guards everything below
    NackGapTracker m_tracker;
    quint64 m_lastGivenUp = 0;
    quint32 m_mediaSsrc = 0;
    bool m_haveSsrc = false;
};

// One RTCP generic NACK (transport-layer feedback, FMT 1) naming ssrc as both sender and media source,
// with the sequence numbers packed into PID/BLP entries in the order given; null when there are none.
rtc::message_ptr buildNackPacket(quint32 ssrc, std::span<const quint16> sequenceNumbers);

} // namespace quor
