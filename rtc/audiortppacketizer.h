// Audio payloads (Opus, RFC 7587 4.1): one frame is one RTP packet with the frame as its payload.
#pragma once

#include "rtc/rtppacketizer.h"

#include <stdexcept>

namespace rtc {

template <uint32_t ClockRate>
class AudioRtpPacketizer final : public RtpPacketizer {
public:
    static constexpr uint32_t kClockRate = ClockRate;

    explicit AudioRtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
        : RtpPacketizer(std::move(config)) {
        if (rtpConfig->clockRate != ClockRate)
            throw std::invalid_argument("audio packetizer clock rate differs from its configuration");
    }

protected:
    std::vector<binary> fragment(std::span<const std::byte> frame) override {
        if (frame.empty())
            return {};
        return {binary(frame.begin(), frame.end())};
    }
};

// RFC 7587 4.1: "the RTP clock rate ... MUST be 48000" for Opus.
using OpusRtpPacketizer = AudioRtpPacketizer<48000>;

} // namespace rtc
