// H.264 payload format (RFC 6184), packetization mode 1: single NAL unit packets and FU-A
// fragments. Each outgoing message is one access unit; all its packets share one timestamp and the
// marker bit is set on its last packet only.
#pragma once

#include "rtc/nalunit.h"
#include "rtc/rtppacketizer.h"

namespace rtc {

class H264RtpPacketizer final : public RtpPacketizer {
public:
    using Separator = NalUnitSeparator;

    // Largest RTP payload by default: leaves room for RTP, SRTP, UDP and IP headers within a
    // conservative 1280-octet path MTU.
    static constexpr size_t kDefaultMaxFragmentSize = 1220;

    H264RtpPacketizer(Separator separator, std::shared_ptr<RtpPacketizationConfig> config,
                      size_t maxFragmentSize = kDefaultMaxFragmentSize);

protected:
    std::vector<binary> fragment(std::span<const std::byte> frame) override;

private:
    const Separator mSeparator;
    const size_t mMaxFragmentSize;
};

} // namespace rtc
