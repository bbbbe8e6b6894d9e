// Fuzz target: RTP and RTCP parsing, and the RTCP-consuming handlers, on arbitrary datagrams.
#include "fuzzcheck.h"
#include "rtc/plihandler.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpreceivingsession.h"
#include "rtc/rtp.h"

#include <cstdint>

using namespace rtc;

// Each datagram goes through three independent stages: an RTP parse with a reserialize check, an
// RTCP compound walk where every sub-packet is tried against each parser and rebuilt, and the
// feedback handlers; a failed parse only skips its stage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);

    if (auto packet = RtpPacket::parse(input)) {
        // What we parsed must serialise into something that parses to the same header and payload.
        const binary serialized = packet->serialize();
        const auto again = RtpPacket::parse(serialized);
        // The round trip compares only sequence number, SSRC and payload; other header fields are
        // not checked.
        if (!again || again->sequenceNumber != packet->sequenceNumber || again->ssrc != packet->ssrc ||
            !std::equal(again->payload.begin(), again->payload.end(), packet->payload.begin(),
                        packet->payload.end()))
            failFuzzInvariant(data, size, "round trip");
    }

    if (auto packets = splitRtcpCompound(input)) {
        for (const auto& packet : *packets) {
            // One sub-packet accepted by several parsers adds several rebuilt packets to this
            // buffer back to back, and that concatenation must still split as a compound.
            binary out;
            if (auto sr = RtcpSenderReport::parse(packet))
                sr->appendTo(out);
            if (auto rr = RtcpReceiverReport::parse(packet))
                rr->appendTo(out);
            if (auto sdes = RtcpSourceDescription::parse(packet))
                sdes->appendTo(out);
            if (auto bye = RtcpGoodbye::parse(packet))
                bye->appendTo(out);
            if (auto nack = RtcpGenericNack::parse(packet)) {
                nack->appendTo(out);
                (void)nack->sequenceNumbers();
            }
            if (auto pli = RtcpPictureLoss::parse(packet))
                pli->appendTo(out);
            if (auto fir = RtcpFullIntraRequest::parse(packet))
                fir->appendTo(out);
            if (auto remb = RtcpRemb::parse(packet))
                remb->appendTo(out);
            // An empty buffer means no parser accepted the packet, so there is nothing to walk.
            if (!out.empty() && !splitRtcpCompound(out))
                failFuzzInvariant(data, size, "built RTCP does not walk");
        }
    }

    // The handlers that read feedback from the network.
    static auto session = std::make_shared<RtcpReceivingSession>();
    // The handlers are static, so state from one input carries into later ones: the NACK store of
    // 64 keeps packets stored by earlier inputs.
    static auto responder = std::make_shared<RtcpNackResponder>(64);
    static auto pli = std::make_shared<PliHandler>([] {});
    const message_callback send = [](message_ptr) {};
    // Each input is offered as both a Control and a Binary message, so handlers that filter by
    // message type see it either way.
    for (auto type : {Message::Control, Message::Binary}) {
        message_vector batch{make_message(input.begin(), input.end(), type)};
        // Calling outgoing before incoming lets the same datagram be stored as a sent packet and
        // then read as feedback.
        responder->outgoing(batch, send);
        responder->incoming(batch, send);
        pli->incoming(batch, send);
        session->incoming(batch, send);
    }
    return 0;
}
