#include "rtc/rtppacketizationconfig.h"

#include "rtc/random.h"

#include <cmath>
#include <stdexcept>

namespace rtc {

// Holds the stream's SSRC, CNAME, payload type and clock rate, with a random start sequence number
// and timestamp. It hands out sequence numbers and the current timestamp under a mutex, and its
// static helpers convert between seconds and clock ticks.
RtpPacketizationConfig::RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType,
                                               uint32_t clockRate)
    : ssrc(ssrc)
    , cname(std::move(cname))
    , payloadType(payloadType)
    , clockRate(clockRate)
    , startSequenceNumber(random16())
    , startTimestamp(random32())
    , mSequenceNumber(startSequenceNumber)
    , mTimestamp(startTimestamp) {
    if (clockRate == 0)
        throw std::invalid_argument("RTP clock rate must not be 0");
    if (payloadType > 127)
        throw std::invalid_argument("RTP payload type must be below 128");
}

uint16_t RtpPacketizationConfig::nextSequenceNumber() {
    std::lock_guard lock(mMutex);
    // Returns the current number, then advances it.
    return mSequenceNumber++;
}

uint32_t RtpPacketizationConfig::timestamp() const {
    std::lock_guard lock(mMutex);
    return mTimestamp;
}

void RtpPacketizationConfig::setTimestamp(uint32_t timestamp) {
    std::lock_guard lock(mMutex);
    mTimestamp = timestamp;
}

double RtpPacketizationConfig::timestampToSeconds(uint32_t timestamp, uint32_t clockRate) {
    // No wrap handling: the timestamp is simply divided by the rate, so 180000 at 90000 Hz is 2
    // seconds.
    return static_cast<double>(timestamp) / static_cast<double>(clockRate);
}

uint32_t RtpPacketizationConfig::secondsToTimestamp(double seconds, uint32_t clockRate) {
    // RTP time is modulo 2^32: a long stream wraps rather than saturates.
    const double ticks = std::llround(seconds * static_cast<double>(clockRate));
    // Example: 1.5 s at 90000 Hz is 135000 ticks; larger values keep only their low 32 bits.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(ticks)));
}

} // namespace rtc
