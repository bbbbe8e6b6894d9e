// RTCP (RFC 3550 section 6): walking compound packets, and the sender report, receiver report,
// source description and goodbye packets as values that parse and serialise.
#pragma once

#include "rtc/common.h"
#include "rtc/message.h"

#include <span>

namespace rtc {

// RFC 3550 12.1 packet types.
enum class RtcpType : uint8_t {
    SenderReport = 200,
    ReceiverReport = 201,
    SourceDescription = 202,
    Goodbye = 203,
    Application = 204,
    TransportFeedback = 205, // RFC 4585 RTPFB
    PayloadFeedback = 206,   // RFC 4585 PSFB
};

// One packet of a compound: the 5-bit count (or feedback message type), the packet type and the
// body after the 4-octet common header, padding removed.
struct RtcpPacketView {
    uint8_t count = 0;
    uint8_t type = 0;
    std::span<const std::byte> body;
};

// Splits a compound packet. Fails when a header is not version 2, a length runs past the end, or a
// padding count does not fit; an empty input is not a compound.
std::optional<std::vector<RtcpPacketView>> splitRtcpCompound(std::span<const std::byte> data);

// Visits every packet of every RTCP message (type Control) in a batch, in order; a message that is not a
// well-formed compound is skipped whole.
void forEachRtcpPacket(const message_vector& messages,
                       const std::function<void(const RtcpPacketView&)>& visit);

// Appends the common header for a body of bodySize octets (a multiple of four).
void appendRtcpHeader(binary& out, uint8_t count, RtcpType type, size_t bodySize);

struct RtcpReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;   // 24-bit signed on the wire
    uint32_t highestSequence = 0; // extended highest sequence number received
    uint32_t jitter = 0;
    uint32_t lastSenderReport = 0;     // LSR: middle 32 bits of the last SR's NTP timestamp
    uint32_t delaySinceLastReport = 0; // DLSR, in units of 1/65536 s
};

struct RtcpSenderReport {
    uint32_t ssrc = 0;
    uint64_t ntpTimestamp = 0;
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    std::vector<RtcpReportBlock> reports;

    static std::optional<RtcpSenderReport> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

struct RtcpReceiverReport {
    uint32_t ssrc = 0;
    std::vector<RtcpReportBlock> reports;

    static std::optional<RtcpReceiverReport> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

// RFC 3550 6.5: SDES item types.
enum class SdesItemType : uint8_t { End = 0, CName = 1, Name = 2 };

struct RtcpSdesChunk {
    struct Item {
        uint8_t type = 0;
        std::string text;
    };
    uint32_t ssrc = 0;
    std::vector<Item> items;
};

struct RtcpSourceDescription {
    std::vector<RtcpSdesChunk> chunks;

    static std::optional<RtcpSourceDescription> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
    // The first CNAME item given for ssrc.
    std::optional<std::string> cname(uint32_t ssrc) const;
};

struct RtcpGoodbye {
    std::vector<uint32_t> ssrcs;
    std::string reason;

    static std::optional<RtcpGoodbye> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

} // namespace rtc
