// Base of the packetizers: turns the payloads of one frame into RTP packets of the track's stream.
#pragma once

#include "rtc/mediahandler.h"
#include "rtc/rtppacketizationconfig.h"

#include <span>

namespace rtc {

class RtpPacketizer : public MediaHandler {
public:
    explicit RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config);

    const std::shared_ptr<RtpPacketizationConfig> rtpConfig;

    // Replaces every frame (a Binary or String message) by its RTP packets; control messages pass.
    void outgoing(message_vector& messages, const message_callback& send) override;

protected:
    // The RTP payloads of one frame, in order; the last one carries the marker bit.
    virtual std::vector<binary> fragment(std::span<const std::byte> frame) = 0;

private:
    // A frame's RTP timestamp: the stream's start plus the frame's time in seconds when it carries
    // one, else plus its timestamp in clock units; without frame information, the previous frame's.
    uint32_t frameTimestamp(const Message& frame) const;
};

} // namespace rtc
