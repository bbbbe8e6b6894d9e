/*
 * Keeps copies of outgoing RTP packets by sequence number and resends them when an incoming
 * generic NACK asks for them. outgoing fills the store and evicts the oldest entries beyond the
 * limit. incoming looks up each requested number under the lock, collects copies, and sends them
 * once the lock is released.
 */
#include "rtc/rtcpnackresponder.h"

#include "rtc/log.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtp.h"

namespace rtc {

RtcpNackResponder::RtcpNackResponder(size_t maxStored)
    : mMaxStored(std::max<size_t>(maxStored, 1)) {}

void RtcpNackResponder::outgoing(message_vector& messages, const message_callback&) {
    std::lock_guard lock(mMutex);
    for (const auto& message : messages) {
        if (!message || !isRtpMessage(*message))
            continue;
        // A copy, so that later layers may transform the sent packet in place.
        const uint16_t sequence = rtpSequenceNumber(*message);
        auto [it, inserted] = mStored.insert_or_assign(sequence, make_message(*message));
        // A repeated sequence number replaces the stored packet and moves to the back of the
        // order, so mOrder holds each number once.
        if (!inserted)
            std::erase(mOrder, sequence);
        mOrder.push_back(sequence);
        while (mOrder.size() > mMaxStored) {
            mStored.erase(mOrder.front());
            mOrder.pop_front();
        }
    }
}

void RtcpNackResponder::incoming(message_vector& messages, const message_callback& send) {
    message_vector resend;
    {
        std::lock_guard lock(mMutex);
        forEachRtcpPacket(messages, [this, &resend](const RtcpPacketView& packet) {
            auto nack = RtcpGenericNack::parse(packet);
            if (!nack)
                return;
            for (uint16_t sequence : nack->sequenceNumbers()) {
                auto it = mStored.find(sequence);
                // The store is keyed by sequence number alone, so the SSRC check stops a packet of
                // another stream from answering the NACK.
                if (it != mStored.end() && rtpSsrc(*it->second) == nack->mediaSsrc)
                    resend.push_back(make_message(*it->second));
                else
                    log(LogLevel::Debug, "NACK responder: packet ", sequence, " of SSRC ", nack->mediaSsrc,
                        " is no longer stored");
            }
        });
    }
    if (send)
        for (auto& message : resend)
            send(std::move(message));
}

} // namespace rtc
