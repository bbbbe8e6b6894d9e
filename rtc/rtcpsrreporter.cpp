/*
 * Counts the outgoing RTP packets and payload octets of the configured SSRC, and adds a sender
 * report with a CNAME SDES to the batch once the interval has passed. outgoing updates the
 * counters, the last timestamp and its send time under the lock. makeReport then builds the
 * compound from these values.
 */
#include "rtc/rtcpsrreporter.h"

#include "rtc/rtcp.h"
#include "rtc/rtp.h"

#include <stdexcept>

namespace rtc {

RtcpSrReporter::RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    if (!rtpConfig)
        throw std::invalid_argument("sender reports need an RTP configuration");
}

void RtcpSrReporter::setReportInterval(steady_clock::duration interval) {
    std::lock_guard lock(mMutex);
    mInterval = interval;
}

void RtcpSrReporter::outgoing(message_vector& messages, const message_callback&) {
    const auto now = steady_clock::now();
    std::lock_guard lock(mMutex);
    bool media = false;
    for (const auto& message : messages) {
        if (!message || !isRtpMessage(*message))
            continue;
        auto packet = RtpPacket::parse(*message);
        // Packets of other SSRCs are neither counted nor able to trigger a report.
        if (!packet || packet->ssrc != rtpConfig->ssrc)
            continue;
        media = true;
        ++mPacketCount;
        mOctetCount += static_cast<uint32_t>(packet->payload.size());
        mLastTimestamp = packet->timestamp;
        mLastPacketTime = now;
    }
    if (!media)
        return;
    // With no earlier report, the first batch with media gets one at once.
    if (mLastReportTime && now - *mLastReportTime < mInterval)
        return;
    mLastReportTime = now;
    messages.push_back(makeReport(now));
}

message_ptr RtcpSrReporter::makeReport(steady_clock::time_point now) {
    // The report's RTP timestamp is the media clock at the moment of the report, extrapolated from
    // the last packet so that receivers can map it onto the NTP time (RFC 3550 6.4.1).
    const auto sinceLast = std::chrono::duration<double>(now - mLastPacketTime).count();
    RtcpSenderReport report;
    report.ssrc = rtpConfig->ssrc;
    report.ntpTimestamp = ntpNow();
    // Example: a last timestamp of 1000, 20 ms since that packet and 90000 Hz add 1800, giving
    // 2800.
    report.rtpTimestamp =
        mLastTimestamp + RtpPacketizationConfig::secondsToTimestamp(sinceLast, rtpConfig->clockRate);
    report.packetCount = mPacketCount;
    report.octetCount = mOctetCount;

    RtcpSourceDescription sdes;
    sdes.chunks.push_back({rtpConfig->ssrc, {{static_cast<uint8_t>(SdesItemType::CName), rtpConfig->cname}}});

    binary compound;
    report.appendTo(compound);
    sdes.appendTo(compound);
    return make_message(std::move(compound), Message::Control);
}

} // namespace rtc
