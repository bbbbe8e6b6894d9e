// Answers RTCP generic NACKs (RFC 4585 6.2.1) for an outgoing stream: keeps copies of the last
// maxStored RTP packets and resends each requested one, byte for byte, straight to the transport.
//
// Threads: outgoing() and incoming() may be called from different threads; the store is guarded
// by an internal mutex and resends happen after it is released.
#pragma once

#include "rtc/mediahandler.h"

#include <deque>
#include <unordered_map>

namespace rtc {

class RtcpNackResponder final : public MediaHandler {
public:
    static constexpr size_t kDefaultMaxStored = 512;

    explicit RtcpNackResponder(size_t maxStored = kDefaultMaxStored);

    void outgoing(message_vector& messages, const message_callback& send) override;
    void incoming(message_vector& messages, const message_callback& send) override;

private:
    std::mutex mMutex; // guards the store
    const size_t mMaxStored;
    std::unordered_map<uint16_t, message_ptr> mStored; // by sequence number
    std::deque<uint16_t> mOrder;                       // oldest first
};

} // namespace rtc
