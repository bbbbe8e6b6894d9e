// An ICE candidate as carried in SDP (RFC 8839 5.1): parsed from "a=candidate:..." or
// "candidate:...", resolved to a numeric address without name lookup on request, and rendered back.
// Extension attributes after the candidate type are accepted and kept for rendering; "tcptype"
// (RFC 6544) sets the transport type. Host names, among them mDNS ".local" names, stay unresolved
// in the simple mode.
//
// A value type: copy it between threads; one copy is not for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rtc {

class Candidate {
public:
    // The orders of these enumerations are relied on by callers' name tables.
    enum class Family { Unresolved, Ipv4, Ipv6 };
    enum class Type { Unknown, Host, ServerReflexive, PeerReflexive, Relayed };
    enum class TransportType { Unknown, Udp, TcpActive, TcpPassive, TcpSo, TcpUnknown };
    enum class ResolveMode { Simple, Lookup };

    // Throws std::invalid_argument when the text is not a candidate attribute.
    explicit Candidate(const std::string& candidate);
    Candidate(const std::string& candidate, std::string mid);

    void hintMid(std::string mid); // sets the mid when the candidate has none

    // Simple: numeric addresses only. Lookup: also asks the system resolver (never for ".local").
    bool resolve(ResolveMode mode = ResolveMode::Simple);

    Type type() const { return mType; }
    TransportType transportType() const { return mTransportType; }
    uint32_t priority() const { return mPriority; }
    const std::string& foundation() const { return mFoundation; }
    uint32_t component() const { return mComponent; }
    std::string mid() const { return mMid.value_or(""); }
    bool hasMid() const { return mMid.has_value(); }
    // The connection address as written (a host name or a numeric address).
    const std::string& node() const { return mNode; }
    uint16_t servicePort() const { return mPort; }
    std::optional<std::string> relatedAddress() const { return mRelatedAddress; }
    std::optional<uint16_t> relatedPort() const { return mRelatedPort; }

    bool isResolved() const { return mFamily != Family::Unresolved; }
    Family family() const { return mFamily; }
    // The numeric address and port once resolved.
    std::optional<std::string> address() const;
    std::optional<uint16_t> port() const;

    // "candidate:..." without the "a=" prefix.
    std::string candidate() const;
    // "a=candidate:...", as it appears in a description.
    operator std::string() const;

    bool operator==(const Candidate& other) const;

private:
    void parse(const std::string& text);

    std::string mFoundation;
    uint32_t mComponent = 1;
    std::string mTransport; // as written
    uint32_t mPriority = 0;
    std::string mNode;
    uint16_t mPort = 0;
    std::string mTypeText;
    std::optional<std::string> mRelatedAddress;
    std::optional<uint16_t> mRelatedPort;
    std::vector<std::pair<std::string, std::string>> mExtensions; // in order, tcptype included
    Type mType = Type::Unknown;
    TransportType mTransportType = TransportType::Unknown;
    std::optional<std::string> mMid;

    Family mFamily = Family::Unresolved;
    std::string mAddress;
};

} // namespace rtc
