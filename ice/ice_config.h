// What the caller gives an ICE agent: servers, sockets, credentials, timers and callbacks.
#pragma once

#include "ice/candidate.h"
#include "ice/ice_constants.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quor::ice {

enum class IceState { New, Checking, Connected, Completed, Failed, Disconnected };
enum class IceRole { Controlling, Controlled };
// Relay: only relayed candidates are gathered and paired (no host or server-reflexive path is tried).
enum class IceTransportPolicy { All, Relay };

const char* iceStateName(IceState state);

struct StunServer {
    std::string host; // name or numeric address; names are resolved off the caller's thread
    uint16_t port = 3478;
};

struct TurnServer {
    std::string host;
    uint16_t port = 3478;
    std::string username;
    std::string password;
};

// Timer values; tests shorten them, the defaults are the protocol's.
struct IceTimers {
    int64_t taMs = kDefaultTaMs;
    int64_t checkRtoMs = kDefaultCheckRtoMs;
    int64_t consentIntervalMs = kDefaultConsentIntervalMs;
    int64_t disconnectedTimeoutMs = kDefaultDisconnectedTimeoutMs;
    int64_t consentTimeoutMs = kDefaultConsentTimeoutMs;
    int64_t nominationDelayMs = kDefaultNominationDelayMs;
    int64_t permissionRefreshMs = kDefaultPermissionRefreshMs;
    // 0: refresh the TURN allocation a minute before the lifetime the server granted runs out.
    int64_t allocationRefreshMs = 0;
};

struct SelectedPair {
    Candidate local;
    Candidate remote;
};

// Every callback runs on the agent's own callback thread, one at a time and in the order of the events,
// never under an agent lock: a callback may call any method of the agent except its destructor.
struct IceCallbacks {
    std::function<void(IceState)> onStateChanged;
    std::function<void(const Candidate&)> onCandidate;
    std::function<void()> onGatheringDone;
    std::function<void(const uint8_t* data, std::size_t size)> onRecv;
};

struct IceConfig {
    IceRole role = IceRole::Controlling;
    IceTransportPolicy policy = IceTransportPolicy::All;
    std::optional<StunServer> stunServer;
    std::vector<TurnServer> turnServers;
    std::string bindAddress; // empty: any address
    uint16_t portBegin = 0;  // both 0: any port
    uint16_t portEnd = 0;
    std::string localUfrag; // empty: random
    std::string localPassword;
    IceTimers timers;
    IceCallbacks callbacks;
};

} // namespace quor::ice
