// H.264 payload format (RFC 6184) on the receiving side: single NAL unit packets, STAP-A and FU-A
// are reassembled into whole access units (one per RTP timestamp) in Annex-B form with four-octet
// start codes, or with four-octet length prefixes.
//
// Packets are put in sequence-number order. An access unit is delivered once every packet from its
// first to its marker packet is there, so a retransmission that arrives late still completes a
// pending unit. When a gap stays open while several later units are complete (or the buffer grows
// too large), the broken unit is dropped and delivery resumes with the next unit; a NAL unit whose
// fragments are not all present is never delivered. A new SSRC, or sequence numbers far behind
// the stream, mean the sender started again: reassembly starts over. Each output message carries FrameInfo
// with the RTP timestamp and that timestamp in seconds of the 90 kHz clock.
//
// Threads: incoming() may be called from any thread; state is guarded by an internal mutex.
#pragma once

#include "rtc/mediahandler.h"
#include "rtc/nalunit.h"

#include <algorithm>
#include <map>

namespace rtc {

class H264RtpDepacketizer final : public MediaHandler {
public:
    using Separator = NalUnitSeparator;
    static constexpr uint32_t kClockRate = 90000;
    // Complete units that may wait behind a gap before the gap is given up.
    static constexpr size_t kMaxUnitsBehindGap = 8;
    // Packets that may wait for a gap to close, whatever their units.
    static constexpr size_t kMaxPendingPackets = 4096;

    explicit H264RtpDepacketizer(Separator separator = Separator::StartSequence);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    struct Packet {
        uint32_t timestamp = 0;
        bool marker = false;
        uint8_t payloadType = 0;
        binary payload;
    };

    uint64_t extend(uint16_t sequenceNumber);
    void insert(uint64_t sequence, uint32_t ssrc, Packet packet);
    void deliverReady(message_vector& out);
    bool giveUpStaleGap();
    message_ptr assemble(uint64_t first, uint64_t end);
    void appendNalUnit(binary& out, std::span<const std::byte> unit) const;

    const Separator mSeparator;
    std::mutex mMutex;                   // guards everything below
    std::map<uint64_t, Packet> mPending; // by extended sequence number
    std::optional<uint32_t> mSsrc;
    bool mStarted = false;
    bool mDelivered = false; // a unit (or a given-up gap) fixed mNextSequence
    uint64_t mHighest = 0;
    uint64_t mNextSequence = 0; // first packet of the next unit to deliver
};

} // namespace rtc
