/*
 * Adapts an ICE agent to the Transport layer. create() turns the Configuration into an agent
 * config and wires the agent's callbacks to this transport through a weak pointer before the agent
 * exists; if the agent cannot be created, nullptr is returned. Each public method takes mMutex
 * only to read or swap mAgent, and calls that may block run on a copy of the pointer outside the
 * lock. stop() takes the agent away, so later calls find none. Agent state reports are mapped to
 * transport states in handleState and then passed on raw to the user callback.
 */
#include "rtc/icetransport.h"

#include "rtc/log.h"

namespace rtc {

using quor::ice::IceState;

std::shared_ptr<IceTransport> IceTransport::create(const Configuration& configuration,
                                                   quor::ice::IceRole role, Callbacks callbacks,
                                                   std::string* error) {
    // The constructor is private, so make_shared cannot reach it. The callbacks below capture only
    // a weak pointer because the transport owns the agent that holds them; a strong capture would
    // keep both alive forever.
    std::shared_ptr<IceTransport> transport(new IceTransport(std::move(callbacks)));
    std::weak_ptr<IceTransport> weak = transport;

    quor::ice::IceConfig config;
    config.role = role;
    config.policy = configuration.iceTransportPolicy == TransportPolicy::Relay
                        ? quor::ice::IceTransportPolicy::Relay
                        : quor::ice::IceTransportPolicy::All;
    // Only the first STUN server is kept. Every TURN-over-UDP server is kept, and any other relay
    // is logged and skipped.
    for (const auto& server : configuration.iceServers) {
        if (server.type == IceServer::Type::Stun) {
            if (!config.stunServer)
                config.stunServer = quor::ice::StunServer{server.hostname, server.port};
        } else if (server.relayType == IceServer::RelayType::TurnUdp) {
            config.turnServers.push_back({server.hostname, server.port, server.username, server.password});
        } else {
            log(LogLevel::Warning, "ICE: TURN over TCP or TLS is not supported; ", server.hostname,
                " left out");
        }
    }
    // The agent runs UDP with a socket of its own per connection; these options have no effect.
    if (configuration.enableIceTcp)
        log(LogLevel::Warning, "ICE: TCP candidates are not supported; UDP only");
    if (configuration.enableIceUdpMux)
        log(LogLevel::Warning, "ICE: UDP multiplexing is not supported; one socket per connection");
    if (configuration.bindAddress)
        config.bindAddress = *configuration.bindAddress;
    // The default range of the configuration (1024-65535) means "any port" to the agent as well.
    if (!(configuration.portRangeBegin <= 1024 && configuration.portRangeEnd == 65535)) {
        config.portBegin = configuration.portRangeBegin;
        config.portEnd = configuration.portRangeEnd;
    }
    config.callbacks.onStateChanged = [weak](IceState state) {
        if (auto self = weak.lock())
            self->handleState(state);
    };
    config.callbacks.onCandidate = [weak](const quor::ice::Candidate& candidate) {
        auto self = weak.lock();
        if (self && self->mCallbacks.onCandidate)
            self->mCallbacks.onCandidate(Candidate("a=" + candidate.toSdp()));
    };
    config.callbacks.onGatheringDone = [weak] {
        auto self = weak.lock();
        if (self && self->mCallbacks.onGatheringDone)
            self->mCallbacks.onGatheringDone();
    };
    // Datagrams are passed up through recv only while the transport is still alive.
    config.callbacks.onRecv = [weak](const uint8_t* data, std::size_t size) {
        if (auto self = weak.lock()) {
            auto* begin = reinterpret_cast<const std::byte*>(data);
            self->recv(make_message(begin, begin + size));
        }
    };
    // If creation fails, the agent fills error, and the half-built transport is released on
    // return.
    std::unique_ptr<quor::ice::IceAgent> agent = quor::ice::IceAgent::create(std::move(config), error);
    if (!agent)
        return nullptr;
    // mAgent is set only here, before anyone else holds the transport. As a shared_ptr it lets
    // send() keep the agent alive after dropping the lock.
    transport->mAgent = std::move(agent);
    return transport;
}

IceTransport::IceTransport(Callbacks callbacks)
    : mCallbacks(std::move(callbacks)) {}

IceTransport::~IceTransport() = default;

bool IceTransport::gather() {
    std::lock_guard lock(mMutex);
    // Returns false once stop() has removed the agent.
    return mAgent && mAgent->gather();
}

std::string IceTransport::localUfrag() const {
    std::lock_guard lock(mMutex);
    return mAgent ? mAgent->localUfrag() : std::string();
}

std::string IceTransport::localPassword() const {
    std::lock_guard lock(mMutex);
    return mAgent ? mAgent->localPassword() : std::string();
}

void IceTransport::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    std::lock_guard lock(mMutex);
    if (mAgent)
        mAgent->setRemoteCredentials(ufrag, password);
}

bool IceTransport::addRemoteCandidate(const Candidate& candidate) {
    std::lock_guard lock(mMutex);
    return mAgent && mAgent->addRemoteCandidate(candidate.candidate());
}

void IceTransport::setRemoteGatheringDone() {
    std::lock_guard lock(mMutex);
    if (mAgent)
        mAgent->setRemoteGatheringDone();
}

IceState IceTransport::iceState() const {
    std::lock_guard lock(mMutex);
    // With no agent (after stop), these getters report Failed and Controlled.
    return mAgent ? mAgent->state() : IceState::Failed;
}

quor::ice::IceRole IceTransport::iceRole() const {
    std::lock_guard lock(mMutex);
    return mAgent ? mAgent->role() : quor::ice::IceRole::Controlled;
}

std::optional<std::pair<Candidate, Candidate>> IceTransport::selectedPair() const {
    // The pair is copied out under the lock, and the Candidates are built without holding it.
    std::optional<quor::ice::SelectedPair> pair;
    {
        std::lock_guard lock(mMutex);
        if (mAgent)
            pair = mAgent->selectedPair();
    }
    if (!pair)
        return std::nullopt;
    Candidate local("a=" + pair->local.toSdp());
    Candidate remote("a=" + pair->remote.toSdp());
    local.resolve(); // numeric addresses: no lookup
    remote.resolve();
    return std::make_pair(std::move(local), std::move(remote));
}

bool IceTransport::send(message_ptr message) {
    if (!message)
        return false;
    std::shared_ptr<quor::ice::IceAgent> agent;
    {
        std::lock_guard lock(mMutex);
        // The send itself runs unlocked so that it does not hold up other callers. The copy keeps
        // the agent alive even if stop() runs at the same time.
        agent = mAgent;
    }
    // A negative result from the agent counts as failure.
    return agent && agent->send(reinterpret_cast<const uint8_t*>(message->data()), message->size()) >= 0;
}

void IceTransport::stop() {
    std::shared_ptr<quor::ice::IceAgent> agent;
    {
        std::lock_guard lock(mMutex);
        // The swap leaves mAgent null for every later call, and the agent is released outside the
        // lock.
        agent.swap(mAgent);
    }
    agent.reset(); // stops the callbacks and closes the socket
    changeState(State::Disconnected);
}

// New leaves the transport state alone, and Connected and Completed both become Connected. The
// user callback sees the raw agent state after the transition.
void IceTransport::handleState(IceState state) {
    switch (state) {
    case IceState::New:
        break;
    case IceState::Checking:
        changeState(State::Connecting);
        break;
    case IceState::Connected:
    case IceState::Completed:
        changeState(State::Connected);
        break;
    case IceState::Failed:
        changeState(State::Failed);
        break;
    case IceState::Disconnected:
        changeState(State::Disconnected);
        break;
    }
    if (mCallbacks.onIceState)
        mCallbacks.onIceState(state);
}

} // namespace rtc
