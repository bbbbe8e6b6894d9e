// A STUN message as a value (RFC 8489, with the ICE attributes of RFC 8445 and the TURN attributes of
// RFC 8656). The codec in stun.h turns it into bytes and back.
#pragma once

#include "quor-libjuice/addr.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quor::ice {

// The class bits of the message type (RFC 8489 section 5), already in their positions.
enum class StunClass : uint16_t {
    Request = 0x0000,
    Indication = 0x0010,
    SuccessResponse = 0x0100,
    ErrorResponse = 0x0110,
};

enum class StunMethod : uint16_t {
    Binding = 0x001,
    Allocate = 0x003, // RFC 8656
    Refresh = 0x004,
    Send = 0x006,
    Data = 0x007,
    CreatePermission = 0x008,
    ChannelBind = 0x009,
};

namespace stun_attr {
constexpr uint16_t MappedAddress = 0x0001;
constexpr uint16_t Username = 0x0006;
constexpr uint16_t MessageIntegrity = 0x0008;
constexpr uint16_t ErrorCode = 0x0009;
constexpr uint16_t UnknownAttributes = 0x000A;
constexpr uint16_t ChannelNumber = 0x000C;
constexpr uint16_t Lifetime = 0x000D;
constexpr uint16_t XorPeerAddress = 0x0012;
constexpr uint16_t Data = 0x0013;
constexpr uint16_t Realm = 0x0014;
constexpr uint16_t Nonce = 0x0015;
constexpr uint16_t XorRelayedAddress = 0x0016;
constexpr uint16_t RequestedTransport = 0x0019;
constexpr uint16_t XorMappedAddress = 0x0020;
constexpr uint16_t Priority = 0x0024;
constexpr uint16_t UseCandidate = 0x0025;
constexpr uint16_t Software = 0x8022;
constexpr uint16_t Fingerprint = 0x8028;
constexpr uint16_t IceControlled = 0x8029;
constexpr uint16_t IceControlling = 0x802A;
} // namespace stun_attr

using TransactionId = std::array<uint8_t, 12>;

struct StunMessage {
    StunClass messageClass = StunClass::Request;
    StunMethod method = StunMethod::Binding;
    TransactionId transactionId{};

    std::string username;
    std::string realm;
    std::string nonce;
    std::string software;
    std::optional<juice::AddrRecord> mappedAddress; // from MAPPED-ADDRESS or XOR-MAPPED-ADDRESS
    std::optional<juice::AddrRecord> relayedAddress;
    std::optional<juice::AddrRecord> peerAddress;
    std::optional<uint32_t> priority;
    bool useCandidate = false;
    std::optional<uint64_t> iceControlling;
    std::optional<uint64_t> iceControlled;
    std::optional<uint32_t> lifetime;
    std::optional<uint8_t> requestedTransport; // protocol number: 17 for UDP
    std::optional<uint16_t> channelNumber;
    std::optional<std::vector<uint8_t>> data;
    int errorCode = 0; // 300..699 in error responses, 0 otherwise
    std::string errorReason;
    std::vector<uint16_t> unknownAttributes; // the UNKNOWN-ATTRIBUTES list (sent in 420 responses)

    // Filled by the parser only.
    std::vector<uint16_t> unknownRequired; // comprehension-required attributes this codec does not know
    bool hasIntegrity = false;
    std::size_t integrityOffset = 0; // where MESSAGE-INTEGRITY's header starts
    bool hasFingerprint = false;
};

} // namespace quor::ice
