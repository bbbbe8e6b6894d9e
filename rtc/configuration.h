// What a peer connection is created with: ICE servers, ports, negotiation and transport options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

struct IceServer {
    enum class Type { Stun, Turn };
    enum class RelayType { TurnUdp, TurnTcp, TurnTls };

    // "stun:host[:port]" or "turn:[user:password@]host[:port][?transport=udp]"; throws
    // std::invalid_argument for anything else.
    explicit IceServer(const std::string& url);
    IceServer(std::string hostname, uint16_t port);
    IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
              RelayType relayType = RelayType::TurnUdp);

    std::string hostname;
    uint16_t port = 3478; // RFC 8489 section 18.4 and RFC 8656 section 17: the default port
    Type type = Type::Stun;
    std::string username;
    std::string password;
    RelayType relayType = RelayType::TurnUdp;
};

enum class CertificateType { Default, Ecdsa, Rsa };
enum class TransportPolicy { All, Relay };

struct Configuration {
    std::vector<IceServer> iceServers;
    CertificateType certificateType = CertificateType::Default;
    TransportPolicy iceTransportPolicy = TransportPolicy::All;
    bool enableIceTcp = false;
    bool enableIceUdpMux = false;
    bool disableAutoNegotiation = false;
    bool disableAutoGathering = false;
    bool forceMediaTransport = false;
    bool disableFingerprintVerification = false;
    std::optional<std::string> bindAddress;
    uint16_t portRangeBegin = 1024;
    uint16_t portRangeEnd = 65535;
    std::optional<size_t> mtu;
    std::optional<size_t> maxMessageSize;
};

} // namespace rtc
