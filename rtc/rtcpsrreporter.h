// Sends RTCP sender reports (RFC 3550 6.4.1) with a source description carrying the CNAME (6.5.1)
// for an outgoing stream: the first with the first media, then about once per report interval
// while media flows. The compound joins the outgoing batch as a Control message.
//
// Threads: outgoing() may be called from any thread; counters are guarded by an internal mutex.
#pragma once

#include "rtc/clock.h"
#include "rtc/mediahandler.h"
#include "rtc/rtppacketizationconfig.h"

namespace rtc {

class RtcpSrReporter final : public MediaHandler {
public:
    static constexpr std::chrono::milliseconds kDefaultReportInterval{1000};

    explicit RtcpSrReporter(std::shared_ptr<RtpPacketizationConfig> config);

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

    void setReportInterval(steady_clock::duration interval);
    void outgoing(message_vector& messages, const message_callback& send) override;

private:
    message_ptr makeReport(steady_clock::time_point now);

    std::mutex mMutex; // guards the fields below
    steady_clock::duration mInterval = kDefaultReportInterval;
    uint32_t mPacketCount = 0;
    uint32_t mOctetCount = 0; // payload octets, RFC 3550 6.4.1
    uint32_t mLastTimestamp = 0;
    steady_clock::time_point mLastPacketTime;
    std::optional<steady_clock::time_point> mLastReportTime;
};

} // namespace rtc
