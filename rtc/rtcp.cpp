/*
 * Splits RTCP compound packets into per-packet views, and reads and writes sender report, receiver
 * report, source description and goodbye bodies. Each parse works on a view whose body excludes
 * the common header and padding, so it starts at the first body field and reads as many entries as
 * packet.count says. Serialisers build or size the body first, append the header through
 * appendRtcpHeader, then the body, cutting each list to the 31 entries a five-bit count can
 * express.
 */
#include "rtc/rtcp.h"

#include "rtc/byteio.h"

#include <algorithm>

namespace rtc {

namespace {

constexpr uint8_t kRtcpVersion = 2;
constexpr size_t kRtcpHeaderSize = 4;
constexpr size_t kReportBlockSize = 24;
// RFC 3550 6.1: the count fields are five bits wide.
constexpr size_t kMaxCount = 31;

bool readReportBlocks(ByteReader& reader, size_t count, std::vector<RtcpReportBlock>& out) {
    for (size_t i = 0; i < count; ++i) {
        RtcpReportBlock block;
        uint32_t lost = 0;
        // Fields are read in wire order, 24 octets per block; the 24-bit loss count is widened
        // with its sign, so 0xFFFFFE becomes -2. A short block makes the whole parse fail.
        if (!reader.readU32(block.ssrc) || !reader.readU8(block.fractionLost) || !reader.readU24(lost) ||
            !reader.readU32(block.highestSequence) || !reader.readU32(block.jitter) ||
            !reader.readU32(block.lastSenderReport) || !reader.readU32(block.delaySinceLastReport))
            return false;
        // Sign-extend the 24-bit cumulative count.
        block.cumulativeLost =
            (lost & 0x800000) ? static_cast<int32_t>(lost | 0xFF000000) : static_cast<int32_t>(lost);
        out.push_back(block);
    }
    return true;
}

// count must not exceed reports.size(); the callers pass the clamped minimum. A loss count of
// -9,000,000 is clamped to -8,388,608 and written as 0x800000.
void appendReportBlocks(binary& out, const std::vector<RtcpReportBlock>& reports, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        const auto& block = reports[i];
        // RFC 3550 6.4.1: the cumulative count is clamped to the 24-bit signed range.
        const int32_t lost = std::clamp(block.cumulativeLost, -0x800000, 0x7FFFFF);
        appendU32(out, block.ssrc);
        appendU8(out, block.fractionLost);
        // Masking keeps the low 24 bits of the two's-complement value: -2 becomes 0xFFFFFE.
        appendU24(out, static_cast<uint32_t>(lost) & 0xFFFFFF);
        appendU32(out, block.highestSequence);
        appendU32(out, block.jitter);
        appendU32(out, block.lastSenderReport);
        appendU32(out, block.delaySinceLastReport);
    }
}

} // namespace

// Reads each 4-octet header, then a body of length words; the length counts the words after the
// header, so a length of 6 gives a 24-octet body and the next packet starts 28 octets on. Any bad
// packet discards the whole compound, as do leftover octets too few for a header.
std::optional<std::vector<RtcpPacketView>> splitRtcpCompound(std::span<const std::byte> data) {
    if (data.empty())
        return std::nullopt;
    std::vector<RtcpPacketView> packets;
    ByteReader reader(data);
    while (!reader.atEnd()) {
        uint8_t first = 0;
        uint8_t type = 0;
        uint16_t lengthWords = 0;
        if (!reader.readU8(first) || !reader.readU8(type) || !reader.readU16(lengthWords))
            return std::nullopt;
        if ((first >> 6) != kRtcpVersion)
            return std::nullopt;
        std::span<const std::byte> body;
        if (!reader.readBytes(size_t(lengthWords) * 4, body))
            return std::nullopt;
        // 0x20 is the padding bit. A 12-octet body ending in 3 keeps its first 9 octets; a padding
        // count of zero or one larger than the body fails.
        if (first & 0x20) {
            // RFC 3550 6.4.1: the last octet of the padding counts the padding octets, itself included.
            if (body.empty())
                return std::nullopt;
            const size_t padding = std::to_integer<uint8_t>(body.back());
            if (padding == 0 || padding > body.size())
                return std::nullopt;
            body = body.first(body.size() - padding);
        }
        packets.push_back(RtcpPacketView{static_cast<uint8_t>(first & 0x1F), type, body});
    }
    return packets;
}

void forEachRtcpPacket(const message_vector& messages,
                       const std::function<void(const RtcpPacketView&)>& visit) {
    for (const auto& message : messages) {
        if (!message || message->type != Message::Control)
            continue;
        // A failed split skips only this message; later messages are still visited.
        if (auto packets = splitRtcpCompound(*message))
            for (const auto& packet : *packets)
                visit(packet);
    }
}

void appendRtcpHeader(binary& out, uint8_t count, RtcpType type, size_t bodySize) {
    appendU8(out, static_cast<uint8_t>((kRtcpVersion << 6) | (count & 0x1F)));
    appendU8(out, static_cast<uint8_t>(type));
    // The length is in words minus one and includes the header: a 24-octet body gives (24 + 4) / 4
    // - 1 = 6.
    appendU16(out, static_cast<uint16_t>((bodySize + kRtcpHeaderSize) / 4 - 1));
}

std::optional<RtcpSenderReport> RtcpSenderReport::parse(const RtcpPacketView& packet) {
    if (packet.type != static_cast<uint8_t>(RtcpType::SenderReport))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpSenderReport report;
    // The sender info takes 24 octets before the blocks; octets after the last block are left
    // unread.
    if (!reader.readU32(report.ssrc) || !reader.readU64(report.ntpTimestamp) ||
        !reader.readU32(report.rtpTimestamp) || !reader.readU32(report.packetCount) ||
        !reader.readU32(report.octetCount) || !readReportBlocks(reader, packet.count, report.reports))
        return std::nullopt;
    return report;
}

void RtcpSenderReport::appendTo(binary& out) const {
    const size_t count = std::min(reports.size(), kMaxCount);
    // 24 covers SSRC, NTP and RTP timestamps and both counters; with two blocks the body is 72
    // octets and the length field 18.
    appendRtcpHeader(out, static_cast<uint8_t>(count), RtcpType::SenderReport, 24 + count * kReportBlockSize);
    appendU32(out, ssrc);
    appendU64(out, ntpTimestamp);
    appendU32(out, rtpTimestamp);
    appendU32(out, packetCount);
    appendU32(out, octetCount);
    appendReportBlocks(out, reports, count);
}

std::optional<RtcpReceiverReport> RtcpReceiverReport::parse(const RtcpPacketView& packet) {
    if (packet.type != static_cast<uint8_t>(RtcpType::ReceiverReport))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpReceiverReport report;
    if (!reader.readU32(report.ssrc) || !readReportBlocks(reader, packet.count, report.reports))
        return std::nullopt;
    return report;
}

void RtcpReceiverReport::appendTo(binary& out) const {
    const size_t count = std::min(reports.size(), kMaxCount);
    appendRtcpHeader(out, static_cast<uint8_t>(count), RtcpType::ReceiverReport,
                     4 + count * kReportBlockSize);
    appendU32(out, ssrc);
    appendReportBlocks(out, reports, count);
}

std::optional<RtcpSourceDescription> RtcpSourceDescription::parse(const RtcpPacketView& packet) {
    if (packet.type != static_cast<uint8_t>(RtcpType::SourceDescription))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpSourceDescription sdes;
    for (size_t c = 0; c < packet.count; ++c) {
        RtcpSdesChunk chunk;
        if (!reader.readU32(chunk.ssrc))
            return std::nullopt;
        // chunkOctets counts the chunk so far, SSRC included, to find the padding after its end
        // item.
        size_t chunkOctets = 4;
        for (;;) {
            uint8_t type = 0;
            if (!reader.readU8(type))
                return std::nullopt;
            ++chunkOctets;
            if (type == static_cast<uint8_t>(SdesItemType::End))
                break;
            uint8_t length = 0;
            std::span<const std::byte> text;
            if (!reader.readU8(length) || !reader.readBytes(length, text))
                return std::nullopt;
            chunkOctets += 1 + length;
            chunk.items.push_back(
                {type, std::string(reinterpret_cast<const char*>(text.data()), text.size())});
        }
        // RFC 3550 6.5: each chunk ends with null octets up to the next 32-bit boundary.
        const size_t pad = (4 - chunkOctets % 4) % 4;
        // Padding is skipped only as far as the body goes, so a final chunk without its nulls
        // still parses. Example: SSRC 4, one item of 2 + 6 octets and the end octet make 13, so 3
        // nulls follow.
        if (!reader.skip(std::min(pad, reader.remaining())))
            return std::nullopt;
        sdes.chunks.push_back(std::move(chunk));
    }
    return sdes;
}

void RtcpSourceDescription::appendTo(binary& out) const {
    const size_t count = std::min(chunks.size(), kMaxCount);
    binary body;
    for (size_t c = 0; c < count; ++c) {
        const auto& chunk = chunks[c];
        const size_t start = body.size();
        appendU32(body, chunk.ssrc);
        for (const auto& item : chunk.items) {
            // Text longer than 255 octets is cut to fit the one-octet length field.
            const size_t length = std::min<size_t>(item.text.size(), 255);
            appendU8(body, item.type);
            appendU8(body, static_cast<uint8_t>(length));
            for (size_t i = 0; i < length; ++i)
                body.push_back(static_cast<std::byte>(item.text[i]));
        }
        // The end item, then nulls to the next word boundary (at least one null in all).
        appendU8(body, 0);
        // Padding is measured from the chunk's start; an SSRC and one 3-octet item take 9 octets,
        // the end octet makes 10, and two more nulls reach 12.
        while ((body.size() - start) % 4 != 0)
            appendU8(body, 0);
    }
    appendRtcpHeader(out, static_cast<uint8_t>(count), RtcpType::SourceDescription, body.size());
    appendBytes(out, body);
}

// Chunks for other SSRCs are passed over; the first CNAME item in the first matching chunk that
// has one is returned.
std::optional<std::string> RtcpSourceDescription::cname(uint32_t ssrc) const {
    for (const auto& chunk : chunks) {
        if (chunk.ssrc != ssrc)
            continue;
        for (const auto& item : chunk.items)
            if (item.type == static_cast<uint8_t>(SdesItemType::CName))
                return item.text;
    }
    return std::nullopt;
}

std::optional<RtcpGoodbye> RtcpGoodbye::parse(const RtcpPacketView& packet) {
    if (packet.type != static_cast<uint8_t>(RtcpType::Goodbye))
        return std::nullopt;
    ByteReader reader(packet.body);
    RtcpGoodbye bye;
    for (size_t i = 0; i < packet.count; ++i) {
        uint32_t ssrc = 0;
        if (!reader.readU32(ssrc))
            return std::nullopt;
        bye.ssrcs.push_back(ssrc);
    }
    uint8_t length = 0;
    // The reason is optional: when no octet follows the SSRCs it stays empty, and any padding
    // after the text is not read.
    if (reader.readU8(length)) {
        std::span<const std::byte> text;
        if (!reader.readBytes(length, text))
            return std::nullopt;
        bye.reason.assign(reinterpret_cast<const char*>(text.data()), text.size());
    }
    return bye;
}

void RtcpGoodbye::appendTo(binary& out) const {
    const size_t count = std::min(ssrcs.size(), kMaxCount);
    binary body;
    for (size_t i = 0; i < count; ++i)
        appendU32(body, ssrcs[i]);
    // An empty reason writes nothing; otherwise the length octet and text are padded to a word, so
    // "done" takes 5 octets plus 3 nulls.
    if (!reason.empty()) {
        const size_t length = std::min<size_t>(reason.size(), 255);
        appendU8(body, static_cast<uint8_t>(length));
        for (size_t i = 0; i < length; ++i)
            body.push_back(static_cast<std::byte>(reason[i]));
        while (body.size() % 4 != 0)
            appendU8(body, 0);
    }
    appendRtcpHeader(out, static_cast<uint8_t>(count), RtcpType::Goodbye, body.size());
    appendBytes(out, body);
}

} // namespace rtc
