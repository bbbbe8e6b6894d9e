// The sending side of one RTP stream: identity (SSRC, CNAME, payload type, clock) and the running
// sequence number and timestamp. One config is shared by a track's packetizer, which advances it,
// and its sender-report generator.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace rtc {

class RtpPacketizationConfig {
public:
    // The start sequence number and start timestamp are drawn at random (RFC 3550 5.1: "The initial
    // value of the sequence number SHOULD be random", likewise the timestamp).
    RtpPacketizationConfig(uint32_t ssrc, std::string cname, uint8_t payloadType, uint32_t clockRate);

    const uint32_t ssrc;
    const std::string cname;
    const uint8_t payloadType;
    const uint32_t clockRate;
    const uint16_t startSequenceNumber;
    const uint32_t startTimestamp;

    // Reserves the next sequence number.
    uint16_t nextSequenceNumber();
    // The timestamp of the most recent packetized frame (startTimestamp before the first).
    uint32_t timestamp() const;
    void setTimestamp(uint32_t timestamp);

    static double timestampToSeconds(uint32_t timestamp, uint32_t clockRate);
    static uint32_t secondsToTimestamp(double seconds, uint32_t clockRate);

private:
    mutable std::mutex mMutex; // guards mSequenceNumber and mTimestamp
    uint16_t mSequenceNumber;
    uint32_t mTimestamp;
};

} // namespace rtc
