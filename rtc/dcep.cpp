/*
 * Encodes and parses DCEP messages. OPEN carries big-endian header fields followed by the label
 * and protocol bytes, and ACK is a single type byte. dcepType classifies a message by its first
 * byte alone.
 */
#include "rtc/dcep.h"

#include <algorithm>

namespace rtc {

namespace {

// RFC 8832 section 5.1: type, channel type, priority, reliability parameter, label length, protocol
// length.
constexpr size_t kOpenHeaderSize = 1 + 1 + 2 + 4 + 2 + 2;

// Writes the high byte first (network order).
void put16(binary& out, uint16_t value) {
    out.push_back(std::byte(value >> 8));
    out.push_back(std::byte(value & 0xFF));
}

// Reads two bytes big-endian. The caller must ensure that at + 1 is within the message.
uint16_t get16(const binary& in, size_t at) {
    return static_cast<uint16_t>(std::to_integer<unsigned>(in[at]) << 8 |
                                 std::to_integer<unsigned>(in[at + 1]));
}

} // namespace

// The length fields and the texts are both cut to 65535 bytes, so each length always matches the
// bytes written. For example, label "chat" with an empty protocol gives length 4 and a 16-byte
// message.
binary encodeDcepOpen(const DcepOpen& open) {
    binary out;
    out.reserve(kOpenHeaderSize + open.label.size() + open.protocol.size());
    out.push_back(std::byte(static_cast<uint8_t>(DcepType::Open)));
    out.push_back(std::byte(open.channelType));
    put16(out, open.priority);
    put16(out, static_cast<uint16_t>(open.reliabilityParameter >> 16));
    put16(out, static_cast<uint16_t>(open.reliabilityParameter & 0xFFFF));
    put16(out, static_cast<uint16_t>(std::min<size_t>(open.label.size(), 0xFFFF)));
    put16(out, static_cast<uint16_t>(std::min<size_t>(open.protocol.size(), 0xFFFF)));
    for (char c : open.label.substr(0, 0xFFFF))
        out.push_back(std::byte(static_cast<unsigned char>(c)));
    for (char c : open.protocol.substr(0, 0xFFFF))
        out.push_back(std::byte(static_cast<unsigned char>(c)));
    return out;
}

binary encodeDcepAck() {
    return binary{std::byte(static_cast<uint8_t>(DcepType::Ack))};
}

// An empty message or a first byte that is neither Ack nor Open gives nullopt.
std::optional<DcepType> dcepType(const binary& message) {
    if (message.empty())
        return std::nullopt;
    const auto type = std::to_integer<uint8_t>(message[0]);
    if (type == static_cast<uint8_t>(DcepType::Ack) || type == static_cast<uint8_t>(DcepType::Open))
        return static_cast<DcepType>(type);
    return std::nullopt;
}

// Rejects messages shorter than the 12-byte header, a type other than OPEN, an unknown base
// channel type, or lengths that reach past the end. Bytes after the label and protocol are
// ignored.
std::optional<DcepOpen> parseDcepOpen(const binary& message) {
    if (message.size() < kOpenHeaderSize || dcepType(message) != DcepType::Open)
        return std::nullopt;
    DcepOpen open;
    open.channelType = std::to_integer<uint8_t>(message[1]);
    const uint8_t base = open.channelType & ~DcepOpen::kUnorderedBit;
    if (base != DcepOpen::kReliable && base != DcepOpen::kPartialRetransmit &&
        base != DcepOpen::kPartialTimed)
        return std::nullopt;
    open.priority = get16(message, 2);
    open.reliabilityParameter = static_cast<uint32_t>(get16(message, 4)) << 16 | get16(message, 6);
    const size_t labelSize = get16(message, 8);
    const size_t protocolSize = get16(message, 10);
    if (kOpenHeaderSize + labelSize + protocolSize > message.size())
        return std::nullopt;
    auto text = [&](size_t at, size_t size) {
        std::string value(size, '\0');
        for (size_t i = 0; i < size; ++i)
            value[i] = static_cast<char>(std::to_integer<unsigned char>(message[at + i]));
        return value;
    };
    open.label = text(kOpenHeaderSize, labelSize);
    open.protocol = text(kOpenHeaderSize + labelSize, protocolSize);
    return open;
}

} // namespace rtc
