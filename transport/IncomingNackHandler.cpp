/*
 * Receive-side NACK hook for one incoming track. Each batch's RTP sequence numbers go into the gap
 * tracker under the mutex. The numbers that are due are then collected with the current RTT and
 * sent as generic NACKs in chunks once the lock is released. Packets given up on are reported as
 * the change in the tracker's cumulative count since the previous batch.
 */
#include "transport/IncomingNackHandler.h"

#include "rtc/rtcpfeedback.h"
#include "rtc/rtp.h"

#include <algorithm>
#include <chrono>

namespace quor {

namespace {

// Default clock; only differences between readings matter to the tracker.
qint64 steadyNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// A null clock falls back to steadyNowMs, so a caller can inject time without changing the
// default.
IncomingNackHandler::IncomingNackHandler(const NackTrackerConfig& config, RttProvider rttProvider,
                                         GivenUpCallback onGivenUp, ClockMs clock)
    : m_rttProvider(std::move(rttProvider))
    , m_onGivenUp(std::move(onGivenUp))
    , m_clock(clock ? std::move(clock) : ClockMs(&steadyNowMs))
    , m_tracker(config) {}

void IncomingNackHandler::incoming(rtc::message_vector& messages, const rtc::message_callback& send) {
    const qint64 now = m_clock();
    // -1 tells the tracker the RTT is unknown, and it then uses its configured default.
    const qint64 rtt = m_rttProvider ? m_rttProvider() : -1;

    std::vector<quint16> due;
    quint64 newlyGivenUp = 0;
    quint32 ssrc = 0;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& message : messages) {
            // Non-RTP messages track nothing, but the batch still advances the NACK schedule
            // below.
            if (!message || !rtc::isRtpMessage(*message)) {
                continue;
            }
            // The SSRC of the last RTP packet in the batch becomes the media source named in the
            // NACKs.
            m_mediaSsrc = rtc::rtpSsrc(*message);
            m_haveSsrc = true;
            m_tracker.onPacket(rtc::rtpSequenceNumber(*message), now);
        }
        if (!m_haveSsrc) {
            return; // nothing to ask for before the stream's first packet
        }
        due = m_tracker.collectDue(now, rtt);
        // The tracker's givenUp only grows, so the difference is this batch's share: a total of 7
        // after 4 reports 3.
        const quint64 total = m_tracker.snapshot().givenUp;
        newlyGivenUp = total - m_lastGivenUp;
        m_lastGivenUp = total;
        ssrc = m_mediaSsrc;
    }

    if (newlyGivenUp != 0 && m_onGivenUp) {
        m_onGivenUp(newlyGivenUp);
    }
    if (!send) {
        return;
    }
    const std::span<const quint16> all(due);
    // Example: 300 due numbers give chunks of 128, 128 and 44, sent as three NACK messages.
    for (size_t offset = 0; offset < all.size(); offset += kMaxSequencesPerNack) {
        const auto chunk = all.subspan(offset, std::min(kMaxSequencesPerNack, all.size() - offset));
        if (auto nack = buildNackPacket(ssrc, chunk)) {
            send(std::move(nack));
        }
    }
}

void IncomingNackHandler::setRetransmitDeadline(qint64 deadlineMs) {
    std::lock_guard lock(m_mutex);
    m_tracker.setRetransmitDeadline(deadlineMs);
}

NackStats IncomingNackHandler::snapshot() const {
    std::lock_guard lock(m_mutex);
    return m_tracker.snapshot();
}

rtc::message_ptr buildNackPacket(quint32 ssrc, std::span<const quint16> sequenceNumbers) {
    if (sequenceNumbers.empty()) {
        return nullptr;
    }
    const auto nack = rtc::RtcpGenericNack::forSequences(ssrc, ssrc, sequenceNumbers);
    rtc::binary packet;
    // 12 bytes for the RTCP header and the two SSRCs, plus 4 per PID/BLP entry.
    packet.reserve(12 + 4 * nack.entries.size());
    nack.appendTo(packet);
    return rtc::make_message(std::move(packet), rtc::Message::Control);
}

} // namespace quor
