// Fuzz target: the depacketizers on a sequence of datagrams. The input is split into packets, each
// preceded by its length as one octet (a short last packet takes the rest).
#include "fuzzcheck.h"
#include "rtc/audiortpdepacketizer.h"
#include "rtc/h264rtpdepacketizer.h"

#include <cstdint>

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    message_vector packets;
    size_t offset = 0;
    while (offset < size) {
        const size_t length = std::min<size_t>(data[offset], size - offset - 1);
        ++offset;
        const auto* begin = reinterpret_cast<const std::byte*>(data + offset);
        packets.push_back(make_message(begin, begin + length));
        offset += length;
    }

    H264RtpDepacketizer annexB(H264RtpDepacketizer::Separator::StartSequence);
    H264RtpDepacketizer lengthPrefixed(H264RtpDepacketizer::Separator::Length);
    OpusRtpDepacketizer opus;
    const message_callback send = [](message_ptr) {};
    for (const auto& packet : packets) {
        for (MediaHandler* handler : std::initializer_list<MediaHandler*>{&annexB, &lengthPrefixed, &opus}) {
            message_vector batch{packet};
            handler->incoming(batch, send);
            for (const auto& out : batch)
                if (out->frameInfo && out->empty())
                    failFuzzInvariant(data, size, "empty frame");
        }
    }
    return 0;
}
