// An ICE candidate (RFC 8445 section 5.1) with its priority and its SDP attribute form (RFC 8839
// section 5.1).
#pragma once

#include "quor-libjuice/addr.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quor::ice {

enum class CandidateType { Host, ServerReflexive, PeerReflexive, Relayed };

// RFC 8445 section 5.1.2.2: recommended type preferences.
constexpr uint32_t kTypePreferenceHost = 126;
constexpr uint32_t kTypePreferencePeerReflexive = 110;
constexpr uint32_t kTypePreferenceServerReflexive = 100;
constexpr uint32_t kTypePreferenceRelayed = 0;
constexpr int kComponentId = 1; // one component: RTP and RTCP share it

struct Candidate {
    CandidateType type = CandidateType::Host;
    std::string foundation;
    int component = kComponentId;
    uint32_t priority = 0;
    juice::AddrRecord address;
    // The related address of a reflexive or relayed candidate (raddr/rport), when known.
    std::optional<juice::AddrRecord> related;
    // A remote candidate named by host name (for example an mDNS ".local" name) until it is resolved.
    std::string hostname;
    uint16_t hostnamePort = 0; // the port that goes with hostname

    // "candidate:1 1 UDP 2122317823 192.0.2.1 5000 typ host"; no "a=" prefix.
    std::string toSdp() const;
    // Accepts the attribute with or without "a=" and "candidate:"; UDP candidates only. A host name that
    // is not a numeric address is kept in hostname and hostnamePort.
    static std::optional<Candidate> fromSdp(const std::string& attribute);

    bool needsResolution() const { return !hostname.empty(); }
};

const char* candidateTypeName(CandidateType type);
uint32_t typePreference(CandidateType type);
// RFC 8445 section 5.1.2.1: (2^24)*type preference + (2^8)*local preference + (256 - component).
uint32_t candidatePriority(CandidateType type, uint32_t localPreference, int component = kComponentId);
// Same type, base address and server give the same foundation (RFC 8445 section 5.1.1.3).
std::string candidateFoundation(CandidateType type, const juice::AddrRecord& base, const std::string& server);

} // namespace quor::ice
