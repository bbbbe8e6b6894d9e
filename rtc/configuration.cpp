/*
 * Parses ICE server URLs into IceServer values and builds them directly from host, port and
 * credentials.
 */
#include "rtc/configuration.h"

#include <stdexcept>

namespace rtc {

// Parses in this order: the scheme, a query after '?', credentials before the last '@', then host
// and port. For example, "turn:u:p@[::1]:3479?transport=tcp" gives Turn, TurnTcp, user u, password
// p, host ::1 and port 3479. An unknown scheme or parameter, an unclosed bracket, a bad port or an
// empty host throws std::invalid_argument.
IceServer::IceServer(const std::string& url) {
    std::string rest;
    if (url.rfind("stun:", 0) == 0) {
        type = Type::Stun;
        rest = url.substr(5);
    } else if (url.rfind("turn:", 0) == 0) {
        type = Type::Turn;
        rest = url.substr(5);
    } else {
        throw std::invalid_argument("unsupported ICE server URL: " + url);
    }
    // Only "transport=tcp", "transport=udp" or an empty query are accepted. The udp form leaves
    // the default relay type.
    if (auto query = rest.find('?'); query != std::string::npos) {
        const std::string parameters = rest.substr(query + 1);
        rest.resize(query);
        if (parameters == "transport=tcp")
            relayType = RelayType::TurnTcp;
        else if (!parameters.empty() && parameters != "transport=udp")
            throw std::invalid_argument("unsupported ICE server parameters: " + parameters);
    }
    // Splitting at the last '@' keeps any '@' inside the password. The first ':' separates user
    // from password, and with no ':' the whole part becomes the username.
    if (auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string credentials = rest.substr(0, at);
        rest = rest.substr(at + 1);
        const auto colon = credentials.find(':');
        username = credentials.substr(0, colon);
        if (colon != std::string::npos)
            password = credentials.substr(colon + 1);
    }
    // "[v6]:port", "host:port" or "host".
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos)
            throw std::invalid_argument("invalid ICE server address: " + url);
        hostname = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty() && rest.front() == ':')
            rest = rest.substr(1);
        else
            rest.clear();
    } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
        hostname = rest.substr(0, colon);
        rest = rest.substr(colon + 1);
    } else {
        hostname = rest;
        rest.clear();
    }
    // stoi must consume the whole text, and the value must lie in 1..65535, so "80x" or "0"
    // throws. When no port is given, the default 3478 stays.
    if (!rest.empty()) {
        size_t used = 0;
        int value = 0;
        try {
            value = std::stoi(rest, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used != rest.size() || value < 1 || value > 65535)
            throw std::invalid_argument("invalid ICE server port: " + url);
        port = static_cast<uint16_t>(value);
    }
    if (hostname.empty())
        throw std::invalid_argument("ICE server without host: " + url);
}

// Leaves the type Stun and the credentials empty.
IceServer::IceServer(std::string hostname, uint16_t port)
    : hostname(std::move(hostname))
    , port(port) {}

// Always a TURN server.
IceServer::IceServer(std::string hostname, uint16_t port, std::string username, std::string password,
                     RelayType relayType)
    : hostname(std::move(hostname))
    , port(port)
    , type(Type::Turn)
    , username(std::move(username))
    , password(std::move(password))
    , relayType(relayType) {}

} // namespace rtc
