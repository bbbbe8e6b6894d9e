/*
 * Turns each outgoing frame into RTP packets of one stream. frameTimestamp picks the frame's RTP
 * timestamp, which is recorded in the shared config. The subclass's fragment cuts the frame into
 * payloads. Each payload then takes the config's next sequence number, and only the last one
 * carries the marker.
 */
#include "rtc/rtppacketizer.h"

#include "rtc/log.h"
#include "rtc/rtp.h"

#include <stdexcept>

namespace rtc {

RtpPacketizer::RtpPacketizer(std::shared_ptr<RtpPacketizationConfig> config)
    : rtpConfig(std::move(config)) {
    // Failing here keeps rtpConfig non-null for the object's whole life, since every frame
    // dereferences it.
    if (!rtpConfig)
        throw std::invalid_argument("packetizer needs an RTP configuration");
}

uint32_t RtpPacketizer::frameTimestamp(const Message& frame) const {
    if (!frame.frameInfo)
        return rtpConfig->timestamp();
    if (frame.frameInfo->timestampSeconds)
        return rtpConfig->startTimestamp +
               RtpPacketizationConfig::secondsToTimestamp(frame.frameInfo->timestampSeconds->count(),
                                                          rtpConfig->clockRate);
    // Unsigned arithmetic wraps modulo 2^32, as RTP timestamps do: a start of 4294967000 plus 1000
    // gives 704.
    return rtpConfig->startTimestamp + frame.frameInfo->timestamp;
}

void RtpPacketizer::outgoing(message_vector& messages, const message_callback&) {
    message_vector result;
    result.reserve(messages.size());
    for (auto& message : messages) {
        if (!message || message->type == Message::Control || message->type == Message::Reset) {
            if (message)
                result.push_back(std::move(message));
            continue;
        }
        const uint32_t timestamp = frameTimestamp(*message);
        // Stored before packetizing, so the sender-report side reads this frame's timestamp and a
        // later frame without frame information reuses it.
        rtpConfig->setTimestamp(timestamp);
        auto payloads = fragment(*message);
        if (payloads.empty() && !message->empty())
            log(LogLevel::Warning, "packetizer: a frame of ", message->size(),
                " octets gave no RTP payload (SSRC ", rtpConfig->ssrc, ")");
        for (size_t i = 0; i < payloads.size(); ++i) {
            RtpPacket packet;
            // With three payloads only index 2 gets the marker. A frame that yields no payload
            // produces no packet and consumes no sequence number.
            packet.marker = i + 1 == payloads.size();
            packet.payloadType = rtpConfig->payloadType;
            packet.sequenceNumber = rtpConfig->nextSequenceNumber();
            packet.timestamp = timestamp;
            packet.ssrc = rtpConfig->ssrc;
            packet.payload = payloads[i];
            result.push_back(make_message(packet.serialize(), Message::Binary));
        }
    }
    // Control and Reset messages keep their place among the packets of the frames around them.
    messages = std::move(result);
}

} // namespace rtc
