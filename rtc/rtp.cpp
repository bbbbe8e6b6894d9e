/*
 * Reads and writes RTP data packets and offers quick checks on raw messages. parse reads the
 * 12-byte fixed header, then the CSRC list, the optional extension and the padding, leaving
 * payload and extension data as views into the given buffer. serialize writes the same fields back
 * without padding.
 */
#include "rtc/rtp.h"

#include "rtc/byteio.h"

namespace rtc {

std::optional<RtpPacket> RtpPacket::parse(std::span<const std::byte> data) {
    ByteReader reader(data);
    uint8_t first = 0;
    uint8_t second = 0;
    RtpPacket packet;
    if (!reader.readU8(first) || !reader.readU8(second) || !reader.readU16(packet.sequenceNumber) ||
        !reader.readU32(packet.timestamp) || !reader.readU32(packet.ssrc))
        return std::nullopt;
    // The version is the top two bits of the first octet; anything but 2 is not RTP.
    if ((first >> 6) != kRtpVersion)
        return std::nullopt;
    const bool padding = first & 0x20;
    const bool extension = first & 0x10;
    const size_t csrcCount = first & 0x0F;
    packet.marker = second & 0x80;
    packet.payloadType = second & 0x7F;
    for (size_t i = 0; i < csrcCount; ++i) {
        uint32_t csrc = 0;
        if (!reader.readU32(csrc))
            return std::nullopt;
        packet.csrcs.push_back(csrc);
    }
    if (extension) {
        uint16_t profile = 0;
        uint16_t words = 0;
        // The length counts 32-bit words, so the extension data is words × 4 bytes.
        if (!reader.readU16(profile) || !reader.readU16(words) ||
            !reader.readBytes(size_t(words) * 4, packet.extensionData))
            return std::nullopt;
        packet.extensionProfile = profile;
    }
    size_t payloadSize = reader.remaining();
    if (padding) {
        // RFC 3550 5.1: the last octet of the padding is a count of how many padding octets
        // should be ignored, including itself.
        if (payloadSize == 0)
            return std::nullopt;
        // The count comes from the last byte of the whole packet: with 4 padding octets it is 4,
        // and the payload ends 4 bytes earlier.
        packet.paddingSize = std::to_integer<uint8_t>(data.back());
        if (packet.paddingSize == 0 || packet.paddingSize > payloadSize)
            return std::nullopt;
        payloadSize -= packet.paddingSize;
    }
    reader.readBytes(payloadSize, packet.payload);
    return packet;
}

binary RtpPacket::serialize() const {
    binary out;
    out.reserve(kRtpFixedHeaderSize + csrcs.size() * 4 + extensionData.size() + 4 + payload.size());
    // The CC field has 4 bits, so CSRCs past the 15th are not written.
    const uint8_t csrcCount = static_cast<uint8_t>(std::min<size_t>(csrcs.size(), 15));
    appendU8(out, static_cast<uint8_t>((kRtpVersion << 6) | (extensionProfile ? 0x10 : 0) | csrcCount));
    appendU8(out, static_cast<uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F)));
    appendU16(out, sequenceNumber);
    appendU32(out, timestamp);
    appendU32(out, ssrc);
    for (size_t i = 0; i < csrcCount; ++i)
        appendU32(out, csrcs[i]);
    if (extensionProfile) {
        appendU16(out, *extensionProfile);
        appendU16(out, static_cast<uint16_t>(extensionData.size() / 4));
        // Only whole words are written, matching the word count above.
        appendBytes(out, extensionData.first(extensionData.size() / 4 * 4));
    }
    appendBytes(out, payload);
    return out;
}

bool isRtpMessage(const Message& message) {
    return message.type != Message::Control && message.size() >= kRtpFixedHeaderSize &&
           (std::to_integer<uint8_t>(message[0]) >> 6) == kRtpVersion;
}

uint16_t rtpSequenceNumber(std::span<const std::byte> packet) {
    // The sequence number sits at offset 2 and the SSRC at offset 8 of the fixed header; the
    // caller must make sure 12 bytes are present.
    return loadU16(packet, 2);
}

uint32_t rtpSsrc(std::span<const std::byte> packet) {
    return loadU32(packet, 8);
}

bool looksLikeRtcp(std::span<const std::byte> packet) {
    if (packet.size() < 2)
        return false;
    const auto type = std::to_integer<uint8_t>(packet[1]);
    return type >= 192 && type <= 223;
}

} // namespace rtc
