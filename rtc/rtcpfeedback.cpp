/*
 * Converts RTCP feedback messages between parsed RtcpPacketView packets and value structs, and
 * appends them to a byte buffer. Each parse checks the packet type and FMT value, then reads the
 * sender and media SSRCs before the message's own fields, and returns nullopt if any of these is
 * missing. Each appendTo writes the header through appendRtcpHeader, then the body in the same
 * field order. Generic NACKs also convert between plain lists of sequence numbers and PID/BLP
 * entries.
 */
#include "rtc/rtcpfeedback.h"

#include "rtc/byteio.h"

namespace rtc {

namespace {

bool isFeedback(const RtcpPacketView& packet, RtcpType type, uint8_t format) {
    // Feedback packets carry the FMT in the header's count field; in other RTCP packets that field
    // holds the report count.
    return packet.type == static_cast<uint8_t>(type) && packet.count == format;
}

// RFC 4585 6.1: every feedback message starts with the two SSRCs.
bool readSsrcs(ByteReader& reader, uint32_t& sender, uint32_t& media) {
    return reader.readU32(sender) && reader.readU32(media);
}

constexpr uint32_t kRembIdentifier = 0x52454D42; // "REMB"
constexpr uint64_t kRembMaxMantissa = (1u << 18) - 1;

} // namespace

RtcpGenericNack RtcpGenericNack::forSequences(uint32_t senderSsrc, uint32_t mediaSsrc,
                                              std::span<const uint16_t> sequenceNumbers) {
    RtcpGenericNack nack{senderSsrc, mediaSsrc, {}};
    for (uint16_t seq : sequenceNumbers) {
        if (!nack.entries.empty()) {
            auto& entry = nack.entries.back();
            // The distance wraps modulo 2^16, so a number just before the entry's PID gives a
            // large distance and starts a new entry; only the last entry is tried.
            const uint16_t distance = static_cast<uint16_t>(seq - entry.packetId);
            if (distance == 0)
                continue;
            // Example: 100, 101, 103, 120 gives PID 100 with BLP 0x0005 (bits 0 and 2, for 101 and
            // 103), then a new entry for 120, whose distance is 20.
            if (distance <= 16) {
                entry.lostBitmask = static_cast<uint16_t>(entry.lostBitmask | (1u << (distance - 1)));
                continue;
            }
        }
        nack.entries.push_back({seq, 0});
    }
    return nack;
}

std::optional<RtcpGenericNack> RtcpGenericNack::parse(const RtcpPacketView& packet) {
    if (!isFeedback(packet, RtcpType::TransportFeedback, kFmtGenericNack))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpGenericNack nack;
    if (!readSsrcs(reader, nack.senderSsrc, nack.mediaSsrc))
        return std::nullopt;
    // Each FCI is 4 bytes; trailing bytes shorter than that are ignored, and a NACK with no entry
    // at all is rejected.
    while (reader.remaining() >= 4) {
        RtcpNackEntry entry;
        reader.readU16(entry.packetId);
        reader.readU16(entry.lostBitmask);
        nack.entries.push_back(entry);
    }
    if (nack.entries.empty())
        return std::nullopt;
    return nack;
}

void RtcpGenericNack::appendTo(binary& out) const {
    // Body length: 8 bytes for the two SSRCs plus 4 per entry.
    appendRtcpHeader(out, kFmtGenericNack, RtcpType::TransportFeedback, 8 + 4 * entries.size());
    appendU32(out, senderSsrc);
    appendU32(out, mediaSsrc);
    for (const auto& entry : entries) {
        appendU16(out, entry.packetId);
        appendU16(out, entry.lostBitmask);
    }
}

std::vector<uint16_t> RtcpGenericNack::sequenceNumbers() const {
    std::vector<uint16_t> out;
    for (const auto& entry : entries) {
        out.push_back(entry.packetId);
        // Bit i stands for PID + i + 1, and the sum wraps modulo 2^16, so PID 65535 with bit 0 set
        // yields 0.
        for (unsigned bit = 0; bit < 16; ++bit)
            if (entry.lostBitmask & (1u << bit))
                out.push_back(static_cast<uint16_t>(entry.packetId + bit + 1));
    }
    return out;
}

std::optional<RtcpPictureLoss> RtcpPictureLoss::parse(const RtcpPacketView& packet) {
    if (!isFeedback(packet, RtcpType::PayloadFeedback, kFmtPictureLoss))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpPictureLoss pli;
    if (!readSsrcs(reader, pli.senderSsrc, pli.mediaSsrc))
        return std::nullopt;
    return pli;
}

void RtcpPictureLoss::appendTo(binary& out) const {
    appendRtcpHeader(out, kFmtPictureLoss, RtcpType::PayloadFeedback, 8);
    appendU32(out, senderSsrc);
    appendU32(out, mediaSsrc);
}

std::optional<RtcpFullIntraRequest> RtcpFullIntraRequest::parse(const RtcpPacketView& packet) {
    if (!isFeedback(packet, RtcpType::PayloadFeedback, kFmtFullIntraRequest))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpFullIntraRequest fir;
    uint32_t unusedMediaSsrc = 0; // RFC 5104 4.3.1.2: set to 0, the FCI names the sources
    if (!readSsrcs(reader, fir.senderSsrc, unusedMediaSsrc))
        return std::nullopt;
    // Each FCI entry is 8 bytes: the SSRC, the sequence number and 3 reserved bytes, which are
    // skipped.
    while (reader.remaining() >= 8) {
        Entry entry;
        reader.readU32(entry.ssrc);
        reader.readU8(entry.sequenceNumber);
        reader.skip(3);
        fir.entries.push_back(entry);
    }
    if (fir.entries.empty())
        return std::nullopt;
    return fir;
}

void RtcpFullIntraRequest::appendTo(binary& out) const {
    appendRtcpHeader(out, kFmtFullIntraRequest, RtcpType::PayloadFeedback, 8 + 8 * entries.size());
    appendU32(out, senderSsrc);
    // The media SSRC is written as 0, because the entries name the sources.
    appendU32(out, 0);
    for (const auto& entry : entries) {
        appendU32(out, entry.ssrc);
        appendU8(out, entry.sequenceNumber);
        appendU24(out, 0);
    }
}

std::optional<RtcpRemb> RtcpRemb::parse(const RtcpPacketView& packet) {
    if (!isFeedback(packet, RtcpType::PayloadFeedback, kFmtApplicationLayer))
        return std::nullopt;
    ByteReader reader(packet.body);
    uint32_t sender = 0;
    uint32_t media = 0;
    uint32_t identifier = 0;
    uint8_t count = 0;
    uint32_t bitrateField = 0;
    // Rejected unless the application-layer message carries the REMB identifier, a one-byte SSRC
    // count and the 24-bit bitrate field.
    if (!readSsrcs(reader, sender, media) || !reader.readU32(identifier) || identifier != kRembIdentifier ||
        !reader.readU8(count) || !reader.readU24(bitrateField))
        return std::nullopt;
    RtcpRemb remb;
    remb.senderSsrc = sender;
    // The top 6 bits are the exponent and the low 18 the mantissa: exponent 2 with mantissa 250000
    // is 1000000 bits per second.
    const unsigned exponent = bitrateField >> 18;
    const uint64_t mantissa = bitrateField & kRembMaxMantissa;
    // A 6-bit exponent can shift an 18-bit mantissa past 64 bits; saturate instead.
    remb.bitrate = (exponent >= 46 && mantissa != 0) ? UINT64_MAX : (mantissa << exponent);
    // Every one of the count SSRCs must be present, or the whole message fails.
    for (uint8_t i = 0; i < count; ++i) {
        uint32_t ssrc = 0;
        if (!reader.readU32(ssrc))
            return std::nullopt;
        remb.ssrcs.push_back(ssrc);
    }
    return remb;
}

void RtcpRemb::appendTo(binary& out) const {
    const size_t count = std::min<size_t>(ssrcs.size(), 255);
    unsigned exponent = 0;
    uint64_t mantissa = bitrate;
    // Halves the mantissa until it fits in 18 bits, dropping low bits: 1000000 becomes 500000 with
    // exponent 1, then 250000 with exponent 2.
    while (mantissa > kRembMaxMantissa) {
        mantissa >>= 1;
        ++exponent;
    }
    // Body: the two SSRCs, the identifier and the count/bitrate word make 16 bytes, plus 4 per
    // SSRC; the media SSRC is written as 0.
    appendRtcpHeader(out, kFmtApplicationLayer, RtcpType::PayloadFeedback, 16 + 4 * count);
    appendU32(out, senderSsrc);
    appendU32(out, 0);
    appendU32(out, kRembIdentifier);
    appendU8(out, static_cast<uint8_t>(count));
    appendU24(out, static_cast<uint32_t>((exponent << 18) | mantissa));
    for (size_t i = 0; i < count; ++i)
        appendU32(out, ssrcs[i]);
}

} // namespace rtc
