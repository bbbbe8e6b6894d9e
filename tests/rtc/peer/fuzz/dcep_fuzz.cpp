// Fuzz target: data channel open requests (RFC 8832) as a peer sends them over SCTP.
#include "rtc/dcep.h"
#include "tests/rtc/fuzz/fuzzcheck.h"

#include <cstdint>

using namespace rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto* begin = reinterpret_cast<const std::byte*>(data);
    const binary message(begin, begin + size);
    (void)dcepType(message);
    if (const auto open = parseDcepOpen(message)) {
        // What parses must encode back to the same request.
        const binary again = encodeDcepOpen(*open);
        const auto reparsed = parseDcepOpen(again);
        if (!reparsed || reparsed->label != open->label || reparsed->protocol != open->protocol ||
            reparsed->channelType != open->channelType ||
            reparsed->reliabilityParameter != open->reliabilityParameter)
            failFuzzInvariant(data, size, "an open request does not survive encoding");
    }
    return 0;
}
