/*
 * Converts candidates to and from their SDP attribute text and computes their priority and
 * foundation. fromSdp strips the optional prefixes, splits on whitespace and checks each fixed
 * field before accepting anything. An address token that is not numeric is kept as a host name to
 * be resolved later. toSdp writes the fields back in the same order, using that host name in place
 * of the address when one is set.
 */
#include "ice/candidate.h"

#include <functional>
#include <sstream>
#include <vector>

namespace quor::ice {
namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> tokens;
    std::istringstream stream(text);
    std::string token;
    while (stream >> token)
        tokens.push_back(token);
    return tokens;
}

// Only digits and at most five characters are accepted, so stoul can neither throw nor overflow.
// "70000" passes the length check but fails the range check below.
bool parsePort(const std::string& text, uint16_t& port) {
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long value = std::stoul(text);
    if (value > 65535)
        return false;
    port = static_cast<uint16_t>(value);
    return true;
}

// The ten-digit limit keeps stoull in range. The check below then rejects values such as
// "4294967296" that do not fit in 32 bits.
bool parseUnsigned32(const std::string& text, uint32_t& out) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long long value = std::stoull(text);
    if (value > 0xFFFFFFFFULL)
        return false;
    out = static_cast<uint32_t>(value);
    return true;
}

// Both strings must end together. "udp" matches "UDP", but "UDPX" fails because the loop stops at
// the end of b while characters of a remain.
bool equalsIgnoreCase(const std::string& a, const char* b) {
    std::size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return i == a.size() && !b[i];
}

} // namespace

const char* candidateTypeName(CandidateType type) {
    switch (type) {
    case CandidateType::Host:
        return "host";
    case CandidateType::ServerReflexive:
        return "srflx";
    case CandidateType::PeerReflexive:
        return "prflx";
    case CandidateType::Relayed:
        return "relay";
    }
    // Reached only for a value outside the enumeration.
    return "host";
}

uint32_t typePreference(CandidateType type) {
    switch (type) {
    case CandidateType::Host:
        return kTypePreferenceHost;
    case CandidateType::PeerReflexive:
        return kTypePreferencePeerReflexive;
    case CandidateType::ServerReflexive:
        return kTypePreferenceServerReflexive;
    case CandidateType::Relayed:
        return kTypePreferenceRelayed;
    }
    return 0;
}

// Only 16 bits of the local preference are kept. For example, a host candidate with local
// preference 65535 on component 1 gives 126<<24 + 65535<<8 + 255 = 2113929216 + 16776960 + 255 =
// 2130706431.
uint32_t candidatePriority(CandidateType type, uint32_t localPreference, int component) {
    return (typePreference(type) << 24) + ((localPreference & 0xFFFF) << 8) +
           static_cast<uint32_t>(256 - component);
}

std::string candidateFoundation(CandidateType type, const juice::AddrRecord& base,
                                const std::string& server) {
    const std::string key =
        std::string(candidateTypeName(type)) + "|" + juice::addrHostToString(base) + "|" + server;
    // Equal keys give equal foundations of at most nine digits. Different keys can collide, and
    // std::hash values may differ between library implementations.
    return std::to_string(std::hash<std::string>{}(key) % 1000000000ULL);
}

std::string Candidate::toSdp() const {
    std::ostringstream out;
    // An unresolved host-name candidate is written with its name and hostnamePort, so it survives
    // a round trip through fromSdp.
    const std::string host = hostname.empty() ? juice::addrHostToString(address) : hostname;
    const uint16_t port = hostname.empty()
                              ? juice::addrGetPort(reinterpret_cast<const sockaddr*>(&address.addr))
                              : hostnamePort;
    out << "candidate:" << foundation << ' ' << component << " UDP " << priority << ' ' << host << ' ' << port
        << " typ " << candidateTypeName(type);
    if (related) {
        out << " raddr " << juice::addrHostToString(*related) << " rport "
            << juice::addrGetPort(reinterpret_cast<const sockaddr*>(&related->addr));
    }
    return out.str();
}

std::optional<Candidate> Candidate::fromSdp(const std::string& attribute) {
    std::string text = attribute;
    if (text.rfind("a=", 0) == 0)
        text = text.substr(2);
    if (text.rfind("candidate:", 0) == 0)
        text = text.substr(10);
    const std::vector<std::string> t = split(text);
    // After the prefixes are removed, the tokens are foundation, component, transport, priority,
    // address, port, "typ" and type. Fewer than eight tokens, or no "typ" in the seventh place,
    // rejects the line.
    if (t.size() < 8 || t[6] != "typ")
        return std::nullopt;
    Candidate c;
    c.foundation = t[0];
    uint32_t component = 0;
    // Limiting the component to 1..256 keeps 256 - component in candidatePriority from going
    // negative.
    if (!parseUnsigned32(t[1], component) || component < 1 || component > 256)
        return std::nullopt;
    c.component = static_cast<int>(component);
    if (!equalsIgnoreCase(t[2], "UDP"))
        return std::nullopt;
    if (!parseUnsigned32(t[3], c.priority))
        return std::nullopt;
    uint16_t port = 0;
    if (!parsePort(t[5], port))
        return std::nullopt;
    if (t[7] == "host")
        c.type = CandidateType::Host;
    else if (t[7] == "srflx")
        c.type = CandidateType::ServerReflexive;
    else if (t[7] == "prflx")
        c.type = CandidateType::PeerReflexive;
    else if (t[7] == "relay")
        c.type = CandidateType::Relayed;
    else
        return std::nullopt;
    // The address is parsed after the port and type are known. A non-numeric token of 1 to 253
    // characters becomes the host name, and the address is reset to empty.
    if (!juice::addrFromNumeric(t[4], port, c.address)) {
        if (t[4].empty() || t[4].size() > 253)
            return std::nullopt;
        c.hostname = t[4];
        c.hostnamePort = port;
        c.address = juice::AddrRecord{};
    }
    // Trailing tokens are read in name/value pairs and only raddr is used. Its rport comes from
    // the next pair when present, otherwise "0". An unparsable related address leaves related
    // unset instead of rejecting the candidate.
    for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
        if (t[i] == "raddr") {
            uint16_t rport = 0;
            const std::string rportText = (i + 3 < t.size() && t[i + 2] == "rport") ? t[i + 3] : "0";
            juice::AddrRecord related;
            if (parsePort(rportText, rport) && juice::addrFromNumeric(t[i + 1], rport, related))
                c.related = related;
        }
    }
    return c;
}

} // namespace quor::ice
