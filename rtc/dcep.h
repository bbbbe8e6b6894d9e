// The Data Channel Establishment Protocol (RFC 8832): DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK, sent
// on the channel's own stream with PPID 50.
#pragma once

#include "rtc/common.h"

#include <optional>
#include <string>

namespace rtc {

struct DcepOpen {
    // RFC 8832 section 5.1: channel types; bit 7 means unordered.
    static constexpr uint8_t kReliable = 0x00;
    static constexpr uint8_t kPartialRetransmit = 0x01;
    static constexpr uint8_t kPartialTimed = 0x02;
    static constexpr uint8_t kUnorderedBit = 0x80;

    uint8_t channelType = kReliable;
    uint16_t priority = 0;
    uint32_t reliabilityParameter = 0; // retransmissions, or lifetime in milliseconds
    std::string label;
    std::string protocol;
};

enum class DcepType : uint8_t { Ack = 0x02, Open = 0x03 };

binary encodeDcepOpen(const DcepOpen& open);
binary encodeDcepAck();
// The message type of a DCEP message, or nullopt when empty or unknown.
std::optional<DcepType> dcepType(const binary& message);
// nullopt when truncated, when the lengths overrun the message, or when the channel type is unknown.
std::optional<DcepOpen> parseDcepOpen(const binary& message);

} // namespace rtc
