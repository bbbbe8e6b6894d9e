// Audio payloads (Opus, RFC 7587): each RTP packet's payload becomes one frame, in arrival order,
// with FrameInfo carrying the RTP timestamp and that timestamp in seconds of the clock. Duplicates
// of recently seen packets (a retransmission after the original arrived) are dropped.
//
// Threads: incoming() may be called from any thread; state is guarded by an internal mutex.
#pragma once

#include "rtc/mediahandler.h"
#include "rtc/rtp.h"

#include <bitset>

namespace rtc {

template <uint32_t ClockRate>
class AudioRtpDepacketizer final : public MediaHandler {
public:
    static constexpr uint32_t kClockRate = ClockRate;

    void incoming(message_vector& messages, const message_callback&) override {
        message_vector result;
        result.reserve(messages.size());
        std::lock_guard lock(mMutex);
        for (auto& message : messages) {
            if (!message)
                continue;
            if (!isRtpMessage(*message)) {
                result.push_back(std::move(message));
                continue;
            }
            auto packet = RtpPacket::parse(*message);
            if (!packet || packet->payload.empty() || isDuplicate(packet->sequenceNumber))
                continue;
            auto info = std::make_shared<FrameInfo>(packet->payloadType, packet->timestamp);
            info->timestampSeconds =
                std::chrono::duration<double>(static_cast<double>(packet->timestamp) / ClockRate);
            result.push_back(make_message(packet->payload.begin(), packet->payload.end(), Message::Binary, 0,
                                          std::move(info)));
        }
        messages = std::move(result);
    }

private:
    static constexpr size_t kWindow = 256;

    // Remembers the last kWindow sequence numbers relative to the highest one.
    bool isDuplicate(uint16_t sequenceNumber) {
        if (!mStarted) {
            mStarted = true;
            mHighest = sequenceNumber;
            mSeen.set(0);
            return false;
        }
        const auto delta = static_cast<int16_t>(static_cast<uint16_t>(sequenceNumber - mHighest));
        if (delta > 0) {
            mSeen = static_cast<size_t>(delta) >= kWindow ? std::bitset<kWindow>()
                                                          : (mSeen << static_cast<size_t>(delta));
            mSeen.set(0);
            mHighest = sequenceNumber;
            return false;
        }
        const size_t age = static_cast<size_t>(-static_cast<int>(delta));
        if (age >= kWindow)
            return false; // too old to tell; let it through
        if (mSeen.test(age))
            return true;
        mSeen.set(age);
        return false;
    }

    std::mutex mMutex; // guards the fields below
    bool mStarted = false;
    uint16_t mHighest = 0;
    std::bitset<kWindow> mSeen; // bit i: mHighest - i was seen
};

using OpusRtpDepacketizer = AudioRtpDepacketizer<48000>;

} // namespace rtc
