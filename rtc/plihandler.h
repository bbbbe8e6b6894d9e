// Reports key-frame requests that arrive for an outgoing video stream: picture loss indications
// (RFC 4585 6.3.1) and full intra requests (RFC 5104 4.3.1). A FIR that repeats the sequence
// number of the previous one for its source is a retransmission of the same request and is not
// reported again. Messages pass on unchanged.
//
// Threads: incoming() may be called from any thread; the FIR memory is guarded by an internal
// mutex. The callback runs on the thread that delivers the batch, once per request, unlocked.
#pragma once

#include "rtc/mediahandler.h"

#include <map>

namespace rtc {

class PliHandler final : public MediaHandler {
public:
    explicit PliHandler(std::function<void()> onPli);

    void incoming(message_vector& messages, const message_callback& send) override;

private:
    const std::function<void()> mOnPli;
    std::mutex mMutex;                            // guards mLastFirSequence
    std::map<uint32_t, uint8_t> mLastFirSequence; // by media source; bounded by the sources of one track
};

} // namespace rtc
