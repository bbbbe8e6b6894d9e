/*
 * Parses an SDP candidate attribute into Candidate's fields, resolves the connection address to
 * numeric form, and renders the fields back to text. parse() strips line endings and the prefix,
 * splits on whitespace, checks the eight fixed fields and sorts trailing name/value pairs into
 * related address, related port and extensions, with tcptype then choosing the TCP transport type.
 * resolve() sets mFamily and mAddress, which address(), port() and candidate() consult through
 * isResolved(). Equality compares fields as parsed, never the resolved address.
 */
#include "rtc/candidate.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <netdb.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>

namespace rtc {

namespace {

// operator>> skips any run of whitespace, so repeated spaces or tabs yield no empty fields.
std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream stream(text);
    std::string field;
    while (stream >> field)
        fields.push_back(field);
    return fields;
}

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// The whole string must be consumed: "12x" and "" fail, as does a value out of range for T, such
// as "70000" for a uint16_t port.
template <typename T>
bool parseNumber(const std::string& text, T& value) {
    const auto* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

bool endsWith(const std::string& text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Every parse error quotes the original input, not the trimmed text.
[[noreturn]] void fail(const std::string& text) {
    throw std::invalid_argument("invalid ICE candidate: " + text);
}

} // namespace

Candidate::Candidate(const std::string& candidate) {
    parse(candidate);
}

Candidate::Candidate(const std::string& candidate, std::string mid) {
    parse(candidate);
    // An empty mid is ignored, leaving the candidate without one so a later hintMid can still set
    // it.
    if (!mid.empty())
        mMid = std::move(mid);
}

void Candidate::hintMid(std::string mid) {
    if (!mMid)
        mMid = std::move(mid);
}

void Candidate::parse(const std::string& input) {
    std::string text = input;
    // Trailing CR/LF are stripped so a line taken straight from an SDP body parses.
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.pop_back();
    bool prefixed = false;
    // The prefix match is case-sensitive; "Candidate:" is rejected.
    for (std::string_view prefix : {"a=candidate:", "candidate:"}) {
        if (text.compare(0, prefix.size(), prefix) == 0) {
            text = text.substr(prefix.size());
            prefixed = true;
            break;
        }
    }
    if (!prefixed)
        fail(input);

    // foundation component transport priority address port "typ" type *(name value)
    const auto fields = splitFields(text);
    if (fields.size() < 8 || fields[6] != "typ")
        fail(input);
    mFoundation = fields[0];
    mTransport = fields[2];
    mNode = fields[4];
    mTypeText = fields[7];
    // Component must be 1..256 and the foundation at most 32 characters; priority must fit
    // uint32_t and port uint16_t.
    if (!parseNumber(fields[1], mComponent) || mComponent < 1 || mComponent > 256 ||
        !parseNumber(fields[3], mPriority) || !parseNumber(fields[5], mPort) || mFoundation.size() > 32)
        fail(input);

    const std::string type = lower(mTypeText);
    // The type is matched case-insensitively while mTypeText keeps the written spelling for
    // rendering; an unrecognized type parses as Unknown instead of failing.
    mType = type == "host"    ? Type::Host
            : type == "srflx" ? Type::ServerReflexive
            : type == "prflx" ? Type::PeerReflexive
            : type == "relay" ? Type::Relayed
                              : Type::Unknown;

    std::optional<std::string> tcpType;
    // Pairs start at index 8; a trailing name with no value is dropped. A repeated raddr or rport
    // overwrites the earlier one, while other names, duplicates included, are all kept in order.
    for (size_t i = 8; i + 1 < fields.size(); i += 2) {
        const std::string& name = fields[i];
        const std::string& value = fields[i + 1];
        if (name == "raddr") {
            mRelatedAddress = value;
        } else if (name == "rport") {
            uint16_t port = 0;
            if (!parseNumber(value, port))
                fail(input);
            mRelatedPort = port;
        } else {
            if (name == "tcptype")
                tcpType = lower(value);
            mExtensions.emplace_back(name, value);
        }
    }

    const std::string transport = lower(mTransport);
    if (transport == "udp")
        mTransportType = TransportType::Udp;
    else if (transport == "tcp")
        mTransportType = !tcpType                ? TransportType::TcpUnknown
                         : *tcpType == "active"  ? TransportType::TcpActive
                         : *tcpType == "passive" ? TransportType::TcpPassive
                         : *tcpType == "so"      ? TransportType::TcpSo
                                                 : TransportType::TcpUnknown;
    else
        mTransportType = TransportType::Unknown;
}

// Once resolved, later calls return true at once without looking again.
bool Candidate::resolve(ResolveMode mode) {
    if (isResolved())
        return true;
    std::string node = mNode;
    // An IPv6 literal may come in brackets.
    if (node.size() > 2 && node.front() == '[' && node.back() == ']')
        node = node.substr(1, node.size() - 2);

    in_addr v4{};
    in6_addr v6{};
    char buffer[INET6_ADDRSTRLEN] = {};
    // inet_ntop re-renders the parsed address, so the stored text is canonical: "2001:DB8::0001"
    // becomes "2001:db8::1".
    if (inet_pton(AF_INET, node.c_str(), &v4) == 1) {
        inet_ntop(AF_INET, &v4, buffer, sizeof buffer);
        mFamily = Family::Ipv4;
        mAddress = buffer;
        return true;
    }
    if (inet_pton(AF_INET6, node.c_str(), &v6) == 1) {
        inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
        mFamily = Family::Ipv6;
        mAddress = buffer;
        return true;
    }
    // mDNS names are left to whoever can resolve them; the system resolver cannot.
    if (mode != ResolveMode::Lookup || endsWith(lower(node), ".local"))
        return false;

    // AI_ADDRCONFIG limits results to families the host has addresses configured for; the socket
    // type follows the transport.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_socktype = mTransportType == TransportType::Udp ? SOCK_DGRAM : SOCK_STREAM;
    addrinfo* result = nullptr;
    // On lookup failure the candidate stays unresolved and can be resolved again later.
    if (getaddrinfo(node.c_str(), nullptr, &hints, &result) != 0 || !result)
        return false;
    bool resolved = false;
    // Takes the first IPv4 or IPv6 entry in the resolver's order, skipping other families; buffer
    // holds that entry's text after freeaddrinfo.
    for (auto* entry = result; entry && !resolved; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr, buffer,
                      sizeof buffer);
            mFamily = Family::Ipv4;
            resolved = true;
        } else if (entry->ai_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr, buffer,
                      sizeof buffer);
            mFamily = Family::Ipv6;
            resolved = true;
        }
    }
    freeaddrinfo(result);
    if (resolved)
        mAddress = buffer;
    return resolved;
}

std::optional<std::string> Candidate::address() const {
    if (!isResolved())
        return std::nullopt;
    return mAddress;
}

// Unlike servicePort(), which always returns mPort, this yields it only after resolution.
std::optional<uint16_t> Candidate::port() const {
    if (!isResolved())
        return std::nullopt;
    return mPort;
}

// Uses the numeric address once resolved, otherwise the node as written; raddr and rport always
// come before the extensions, whatever their input order.
std::string Candidate::candidate() const {
    std::ostringstream out;
    out << "candidate:" << mFoundation << ' ' << mComponent << ' ' << mTransport << ' ' << mPriority << ' '
        << (isResolved() ? mAddress : mNode) << ' ' << mPort << " typ " << mTypeText;
    if (mRelatedAddress)
        out << " raddr " << *mRelatedAddress;
    if (mRelatedPort)
        out << " rport " << *mRelatedPort;
    for (const auto& [name, value] : mExtensions)
        out << ' ' << name << ' ' << value;
    return out.str();
}

Candidate::operator std::string() const {
    return "a=" + candidate();
}

// Transport compares case-insensitively but the node as written, so a host name and its resolved
// address differ; priority, related address, mid and extensions are not compared.
bool Candidate::operator==(const Candidate& other) const {
    return mFoundation == other.mFoundation && mComponent == other.mComponent &&
           lower(mTransport) == lower(other.mTransport) && mNode == other.mNode && mPort == other.mPort &&
           mType == other.mType && mTransportType == other.mTransportType;
}

} // namespace rtc
