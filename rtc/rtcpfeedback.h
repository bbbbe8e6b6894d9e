// RTCP feedback messages: generic NACK and PLI (RFC 4585 6.2.1, 6.3.1), FIR (RFC 5104 4.3.1) and
// the receiver estimated maximum bitrate (REMB, draft-alvestrand-rmcat-remb).
#pragma once

#include "rtc/rtcp.h"

namespace rtc {

// RFC 4585 6.2 / 6.3 and RFC 5104 4.3: feedback message types (the FMT field).
constexpr uint8_t kFmtGenericNack = 1;       // transport-layer feedback
constexpr uint8_t kFmtPictureLoss = 1;       // payload-specific feedback
constexpr uint8_t kFmtFullIntraRequest = 4;  // payload-specific feedback
constexpr uint8_t kFmtApplicationLayer = 15; // payload-specific feedback, carries REMB

struct RtcpNackEntry {
    uint16_t packetId = 0;    // PID: the first lost packet
    uint16_t lostBitmask = 0; // BLP: bit i set means PID + i + 1 is lost too
};

struct RtcpGenericNack {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    std::vector<RtcpNackEntry> entries;

    // Packs sequence numbers into PID/BLP entries in the order given: a run of up to 17
    // consecutive numbers costs one entry (100..116 is PID 100, BLP 0xFFFF).
    static RtcpGenericNack forSequences(uint32_t senderSsrc, uint32_t mediaSsrc,
                                        std::span<const uint16_t> sequenceNumbers);
    static std::optional<RtcpGenericNack> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
    // Every sequence number the entries name, in entry order.
    std::vector<uint16_t> sequenceNumbers() const;
};

struct RtcpPictureLoss {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;

    static std::optional<RtcpPictureLoss> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

struct RtcpFullIntraRequest {
    struct Entry {
        uint32_t ssrc = 0;
        uint8_t sequenceNumber = 0;
    };
    uint32_t senderSsrc = 0;
    std::vector<Entry> entries;

    static std::optional<RtcpFullIntraRequest> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

struct RtcpRemb {
    uint32_t senderSsrc = 0;
    uint64_t bitrate = 0; // bits per second; serialised as an 18-bit mantissa and 6-bit exponent
    std::vector<uint32_t> ssrcs;

    static std::optional<RtcpRemb> parse(const RtcpPacketView& packet);
    void appendTo(binary& out) const;
};

} // namespace rtc
