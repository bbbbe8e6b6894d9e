// RTP data packets (RFC 3550 section 5.1): parsing into a value and building.
#pragma once

#include "rtc/message.h"

#include <span>

namespace rtc {

// RFC 3550 5.1: "This document defines version two (2)."
constexpr uint8_t kRtpVersion = 2;
// RFC 3550 5.1: the fixed header is 12 octets.
constexpr size_t kRtpFixedHeaderSize = 12;

struct RtpPacket {
    bool marker = false;
    uint8_t payloadType = 0;
    uint16_t sequenceNumber = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    std::vector<uint32_t> csrcs;
    // RFC 3550 5.3.1 header extension, kept opaque: profile-defined 16 bits and the data words.
    std::optional<uint16_t> extensionProfile;
    std::span<const std::byte> extensionData;
    // The payload without header, extension and padding; a view into the parsed buffer.
    std::span<const std::byte> payload;
    uint8_t paddingSize = 0;

    // Parses a whole packet. Fails on a wrong version, a truncated header, CSRC list or
    // extension, or a padding count that does not fit the packet.
    static std::optional<RtpPacket> parse(std::span<const std::byte> data);
    // The packet's views point into the parsed buffer: a temporary one would leave them dangling.
    static std::optional<RtpPacket> parse(binary&& temporary) = delete;

    // Serialises header and payload (no padding); extension data must be whole 32-bit words.
    binary serialize() const;
};

// True for a media-track message that carries RTP: a data (not control) message of at least
// 12 octets whose version field is 2.
bool isRtpMessage(const Message& message);

// The sequence number and SSRC of a message already known to be RTP.
uint16_t rtpSequenceNumber(std::span<const std::byte> packet);
uint32_t rtpSsrc(std::span<const std::byte> packet);

// RFC 5761 4: on a multiplexed port, packet types 192-223 in the second octet are RTCP.
bool looksLikeRtcp(std::span<const std::byte> packet);

} // namespace rtc
