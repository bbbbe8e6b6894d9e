/*
 * Counts the key-frame requests in each incoming batch and calls the stored callback once per
 * request. A picture loss packet always counts; a full intra request counts once when any of its
 * entries brings a new sequence number for its source.
 */
#include "rtc/plihandler.h"

#include "rtc/rtcpfeedback.h"

namespace rtc {

PliHandler::PliHandler(std::function<void()> onPli)
    : mOnPli(std::move(onPli)) {}

void PliHandler::incoming(message_vector& messages, const message_callback&) {
    size_t requests = 0;
    {
        std::lock_guard lock(mMutex);
        forEachRtcpPacket(messages, [this, &requests](const RtcpPacketView& packet) {
            if (RtcpPictureLoss::parse(packet)) {
                ++requests;
            } else if (auto fir = RtcpFullIntraRequest::parse(packet)) {
                // RFC 5104 4.3.1.2: a repeated sequence number is the same request again.
                bool fresh = false;
                for (const auto& entry : fir->entries) {
                    auto [it, inserted] = mLastFirSequence.try_emplace(entry.ssrc, entry.sequenceNumber);
                    // An entry is new when its source is unseen or its number changed: with 7
                    // stored, 7 again is skipped and 8 counts.
                    if (inserted || it->second != entry.sequenceNumber) {
                        it->second = entry.sequenceNumber;
                        fresh = true;
                    }
                }
                requests += fresh ? 1 : 0;
            }
        });
    }
    // The callbacks run after the lock is released, so one that re-enters incoming() does not
    // block on mMutex.
    if (mOnPli)
        for (size_t i = 0; i < requests; ++i)
            mOnPli();
}

} // namespace rtc
