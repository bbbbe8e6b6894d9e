/*
 * Runs one ICE agent (RFC 8445) on top of the connection module. gather() collects host,
 * server-reflexive and relayed candidates, and addRemoteCandidate supplies the peer's candidates;
 * each allowed local/remote pairing becomes an entry of m_checklist, which is checked with STUN
 * Binding requests. The module drives the agent through connRecv for every datagram and connUpdate
 * on a Ta timer, which runs server bindings, TURN, check retransmission and pacing, nomination and
 * consent freshness (RFC 7675) in that order. Pairs refer to candidates by index into m_local and
 * m_remote, so those lists are only appended to, except that restart clears m_remote together with
 * the checklist. Public methods take the module's lock through AgentLock, and application
 * callbacks are posted through m_notifier with a shared copy of IceCallbacks rather than called in
 * place.
 */
#include "ice/agent.h"

#include "ice/stun.h"
#include "quor-libjuice/conn.h"
#include "quor-libjuice/log.h"
#include "quor-libjuice/random.h"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quor::ice {
namespace {

using juice::AddrRecord;
using juice::Timestamp;

// RFC 8445 section 5.3: ice-char = ALPHA / DIGIT / "+" / "/".
std::string randomIceString(std::size_t length) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out(length, 'A');
    std::vector<uint8_t> bytes(length);
    juice::randomBytes(bytes.data(), bytes.size());
    for (std::size_t i = 0; i < length; ++i)
        out[i] = kAlphabet[bytes[i] % 64];
    return out;
}

// A scope guard that holds the connection module's lock on the agent from construction to
// destruction. Copying is deleted so that each lock is released exactly once.
class AgentLock {
public:
    explicit AgentLock(juice::ConnAgent* agent)
        : m_agent(agent) {
        juice::conn_lock(m_agent);
    }
    ~AgentLock() { juice::conn_unlock(m_agent); }
    AgentLock(const AgentLock&) = delete;
    AgentLock& operator=(const AgentLock&) = delete;

private:
    juice::ConnAgent* m_agent;
};

// Works on a copy with any IPv4-mapped IPv6 form unmapped, so ::ffff:a.b.c.d counts as AF_INET.
// That lets host, mapped and remote addresses of either spelling compare as the same family.
int familyOf(const AddrRecord& record) {
    AddrRecord plain = record;
    juice::addrUnmapV4Mapped(plain);
    return plain.addr.ss_family;
}

bool isLoopback(const AddrRecord& record) {
    return juice::addrIsLoopback(reinterpret_cast<const sockaddr*>(&record.addr));
}

// Takes bits 8 to 23 of the priority, which hold the local preference under the RFC 8445 priority
// layout. For example, 0x7EFFFFFF >> 8 is 0x7EFFFF, and masking with 0xFFFF gives 65535.
uint32_t localPreferenceOf(const Candidate& candidate) {
    return (candidate.priority >> 8) & 0xFFFF;
}

// Returns the first IPv4 result, otherwise the first result of any family, or null when resolution
// found nothing. Callers treat null as a failed resolution.
const AddrRecord* preferIpv4(const std::vector<AddrRecord>& addresses) {
    for (const AddrRecord& a : addresses) {
        if (a.addr.ss_family == AF_INET)
            return &a;
    }
    return addresses.empty() ? nullptr : &addresses.front();
}

} // namespace

// The socket settings are copied out before the config is moved into the agent. If socket creation
// fails, the agent is destroyed with m_registered still false, so its destructor does not call
// conn_destroy on a connection that was never made. The error text is written only when the caller
// passes a non-null pointer.
std::unique_ptr<IceAgent> IceAgent::create(IceConfig config, std::string* error) {
    const juice::UdpSocketConfig socketConfig{config.bindAddress, config.portBegin, config.portEnd};
    std::unique_ptr<IceAgent> agent(new IceAgent(std::move(config)));
    if (juice::conn_create(agent.get(), socketConfig) != 0) {
        if (error)
            *error = "UDP socket creation failed";
        return nullptr;
    }
    // This flag is what makes the destructor call conn_destroy.
    agent->m_registered = true;
    return agent;
}

// The callbacks are wrapped in a shared_ptr to const so each posted notification keeps them alive
// on its own. An empty configured ufrag or password is replaced with a random one of kUfragLength
// or kPasswordLength ice-chars. The tie-breaker is a fresh random 64-bit value used to settle role
// conflicts.
IceAgent::IceAgent(IceConfig config)
    : m_config(std::move(config))
    , m_callbacks(std::make_shared<const IceCallbacks>(m_config.callbacks))
    , m_localUfrag(m_config.localUfrag.empty() ? randomIceString(kUfragLength) : m_config.localUfrag)
    , m_localPassword(m_config.localPassword.empty() ? randomIceString(kPasswordLength)
                                                     : m_config.localPassword)
    , m_role(m_config.role)
    , m_tieBreaker(juice::random64()) {}

// The order matters here. m_stopping is set first so that datagram, timer and resolver paths
// return early, the notifier is stopped, and resolver threads are joined before the connection is
// destroyed, so no late callback reaches members that are being torn down.
IceAgent::~IceAgent() {
    m_stopping = true;
    m_notifier.stop();
    // Resolver callbacks take the agent's lock; they see m_stopping and return.
    m_resolver.joinAll();
    if (m_registered)
        juice::conn_destroy(this);
}

// ---- Public operations ----------------------------------------------------------------------------

bool IceAgent::gather() {
    // Gathering runs once per agent. A second call returns false, and restart does not reset
    // m_gatherStarted.
    AgentLock lock(this);
    if (m_gatherStarted)
        return false;
    m_gatherStarted = true;
    JLOG_DEBUG("Gathering candidates");

    // Up to 32 host addresses are listed. A negative count is logged and gives zero host
    // candidates, but server gathering still goes on.
    constexpr std::size_t kMaxHostAddresses = 32;
    std::vector<AddrRecord> addresses(kMaxHostAddresses);
    const int count = juice::conn_get_addrs(this, addresses.data(), addresses.size());
    if (count < 0)
        JLOG_ERROR("Listing host addresses failed");
    // Host candidates exist only under the All policy; any other policy leaves relayed candidates
    // alone.
    if (m_config.policy == IceTransportPolicy::All) {
        const std::size_t written =
            std::min<std::size_t>(count < 0 ? 0 : static_cast<std::size_t>(count), kMaxHostAddresses);
        for (std::size_t i = 0; i < written; ++i) {
            LocalCandidate local;
            local.candidate.type = CandidateType::Host;
            local.candidate.address = addresses[i];
            // Earlier addresses get higher local preference: the first is 65535, the second 65534,
            // and so on. This keeps host priorities distinct.
            local.candidate.priority =
                candidatePriority(CandidateType::Host, static_cast<uint32_t>(65535 - i));
            local.candidate.foundation = candidateFoundation(CandidateType::Host, addresses[i], {});
            addLocal(std::move(local));
        }
    }

    // The pending-server counter is raised before resolution starts, so gathering cannot be
    // reported done while the STUN server is outstanding. A numeric host resolves immediately, in
    // which case the lambda runs inside this call with the lock already held.
    if (m_config.stunServer && m_config.policy == IceTransportPolicy::All) {
        ++m_pendingServers;
        resolveThen(m_config.stunServer->host, m_config.stunServer->port,
                    [this](std::vector<AddrRecord> found) {
                        const AddrRecord* server = preferIpv4(found);
                        if (!server) {
                            JLOG_WARN("STUN server address could not be resolved");
                            finishServer();
                            return;
                        }
                        startServerBinding(*server);
                    });
    }
    // Each TURN client's position in m_turn is its index for candidates, senders and events. The
    // index is captured by value, and the shown code never removes clients from m_turn.
    for (const TurnServer& server : m_config.turnServers) {
        const std::size_t index = m_turn.size();
        m_turn.push_back(std::make_unique<TurnClient>(server, m_config.timers));
        ++m_pendingServers;
        resolveThen(server.host, server.port, [this, index](std::vector<AddrRecord> found) {
            const AddrRecord* address = preferIpv4(found);
            if (!address) {
                m_turn[index]->failResolution();
                finishServer();
                return;
            }
            m_turn[index]->start(*address, juice::currentTimestamp(), turnSender(index));
        });
    }
    // With no servers configured, or when every resolution already finished synchronously,
    // gathering completes here. The interrupt wakes the module so connUpdate sends the first
    // server requests without waiting out a full timer.
    checkGatheringDone();
    juice::conn_interrupt(this);
    return true;
}

std::string IceAgent::localUfrag() const {
    // The lock functions take a non-const agent, hence the const_cast in these read-only
    // accessors.
    AgentLock lock(const_cast<IceAgent*>(this));
    return m_localUfrag;
}

std::string IceAgent::localPassword() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    return m_localPassword;
}

std::vector<Candidate> IceAgent::localCandidates() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    std::vector<Candidate> result;
    for (const LocalCandidate& local : m_local)
        result.push_back(local.candidate);
    return result;
}

// Reports the port of the first address the module lists, which is the agent's single UDP socket.
// It returns 0 when none can be listed.
uint16_t IceAgent::localPort() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    AddrRecord one;
    if (juice::conn_get_addrs(const_cast<IceAgent*>(this), &one, 1) < 1)
        return 0;
    return juice::addrGetPort(reinterpret_cast<const sockaddr*>(&one.addr));
}

// Checks cannot start without the remote password, so this may move the state from New to Checking
// if pairs already exist. The interrupt makes the next connUpdate start checking.
void IceAgent::setRemoteCredentials(const std::string& ufrag, const std::string& password) {
    AgentLock lock(this);
    m_remoteUfrag = ufrag;
    m_remotePassword = password;
    updateState();
    juice::conn_interrupt(this);
}

// A line that does not parse is logged and rejected with false. It does not count toward the
// candidate limit.
bool IceAgent::addRemoteCandidate(const std::string& sdpAttribute) {
    const auto candidate = Candidate::fromSdp(sdpAttribute);
    if (!candidate) {
        JLOG_WARN("Ignoring unusable remote candidate: %s", sdpAttribute.c_str());
        return false;
    }
    return addRemoteCandidate(*candidate);
}

bool IceAgent::addRemoteCandidate(const Candidate& candidate) {
    AgentLock lock(this);
    // Names waiting for resolution count too, so a flood of names cannot start a flood of threads.
    if (m_remote.size() + m_pendingResolutions >= kMaxRemoteCandidates) {
        JLOG_WARN("Remote candidate list is full");
        return false;
    }
    // A candidate with a literal address is paired at once.
    if (!candidate.needsResolution()) {
        addRemoteResolved(candidate);
        return true;
    }
    // The pending count is decremented inside the callback on both success and failure, keeping
    // the limit check above accurate. The method returns true before resolution finishes, so a
    // name that later fails to resolve is only logged.
    ++m_pendingResolutions;
    resolveThen(candidate.hostname, candidate.hostnamePort, [this, candidate](std::vector<AddrRecord> found) {
        --m_pendingResolutions;
        const AddrRecord* address = preferIpv4(found);
        if (!address) {
            JLOG_WARN("Remote candidate host %s could not be resolved", candidate.hostname.c_str());
            return;
        }
        // The copy drops the hostname so it no longer needs resolution and is stored by address
        // alone.
        Candidate resolved = candidate;
        resolved.hostname.clear();
        resolved.hostnamePort = 0;
        resolved.address = *address;
        addRemoteResolved(resolved);
    });
    return true;
}

// The timestamp is taken only on the first call, so repeated end-of-candidates signals do not
// extend the grace period that updateState measures from it.
void IceAgent::setRemoteGatheringDone() {
    AgentLock lock(this);
    if (!m_remoteGatheringDone)
        m_remoteGatheringDoneAt = juice::currentTimestamp();
    m_remoteGatheringDone = true;
    juice::conn_interrupt(this);
}

// Data goes out over the selected pair: directly when its local candidate has turn -1, otherwise
// through that TURN client. The result is a negative errno value on failure, or the number of
// payload bytes sent.
int IceAgent::send(const uint8_t* data, std::size_t size) {
    AgentLock lock(this);
    if (!m_selected || m_state == IceState::Failed)
        return -ENOTCONN;
    const CandidatePair& pair = m_checklist[*m_selected];
    return sendVia(m_local[pair.local].turn, m_remote[pair.remote].address,
                   std::vector<uint8_t>(data, data + size));
}

// The two candidates are copied under the lock, so the result stays valid after later changes to
// the lists.
std::optional<SelectedPair> IceAgent::selectedPair() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    if (!m_selected)
        return std::nullopt;
    const CandidatePair& pair = m_checklist[*m_selected];
    return SelectedPair{m_local[pair.local].candidate, m_remote[pair.remote]};
}

IceState IceAgent::state() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    return m_state;
}

IceRole IceAgent::role() const {
    AgentLock lock(const_cast<IceAgent*>(this));
    return m_role;
}

// Restart keeps local candidates and TURN allocations but forgets everything learned from the
// peer. Checks stay idle until setRemoteCredentials supplies new remote credentials, because
// updateChecks needs the remote password. A new tie-breaker is drawn for the new session. Setting
// New also leaves Failed, which nothing else in this file does.
void IceAgent::restart(const std::string& ufrag, const std::string& password) {
    AgentLock lock(this);
    JLOG_INFO("ICE restart");
    m_localUfrag = ufrag.empty() ? randomIceString(kUfragLength) : ufrag;
    m_localPassword = password.empty() ? randomIceString(kPasswordLength) : password;
    m_remoteUfrag.clear();
    m_remotePassword.clear();
    m_remote.clear();
    m_checklist.clear();
    m_selected.reset();
    m_nominated = false;
    m_firstValidAt = 0;
    m_remoteGatheringDone = false;
    m_tieBreaker = juice::random64();
    setState(IceState::New);
}

// ---- Connection-module entries --------------------------------------------------------------------

int IceAgent::connRecv(const char* data, std::size_t size, const AddrRecord& source) {
    // After shutdown begins, datagrams are swallowed. Returning 0 reports the datagram as handled.
    if (m_stopping)
        return 0;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    // A datagram from a TURN server's address is given to that client when it is non-Binding STUN;
    // non-STUN bytes from the server are dropped. Only Binding messages break out and reach
    // processDatagram as direct traffic.
    for (std::size_t i = 0; i < m_turn.size(); ++i) {
        if (!m_turn[i]->isServer(source))
            continue;
        const auto message = parseStun(bytes, size);
        // A TURN server is often the STUN server too: its Binding answers belong to gathering.
        if (message && message->method == StunMethod::Binding)
            break;
        if (message) {
            const Timestamp now = juice::currentTimestamp();
            handleTurnEvent(i, m_turn[i]->handle(*message, bytes, size, now, turnSender(i)));
        }
        return 0;
    }
    processDatagram(bytes, size, source, -1);
    return 0;
}

// The next wake-up is always one Ta ahead. updateState runs last so it sees the pair and selection
// changes made by the steps before it in the same round.
int IceAgent::connUpdate(Timestamp& nextTimestamp) {
    const Timestamp now = juice::currentTimestamp();
    nextTimestamp = now + m_config.timers.taMs;
    if (m_stopping)
        return 0;
    updateServerBinding(now);
    updateTurn(now);
    updateChecks(now);
    updateNomination(now);
    updateConsent(now);
    updateState();
    return 0;
}

// Marks the agent Failed; updateState then makes no further transitions until restart.
void IceAgent::connFail() {
    JLOG_ERROR("Agent connection failed");
    setState(IceState::Failed);
}

int IceAgent::connTcpState(const AddrRecord& /*remote*/, juice::TcpState /*state*/) {
    // ICE-TCP is not offered by this agent; any stream the module reports is closed.
    return -1;
}

// ---- Gathering --------------------------------------------------------------------------------------

void IceAgent::resolveThen(const std::string& host, uint16_t port,
                           std::function<void(std::vector<AddrRecord>)> then) {
    // If the name already resolves without a lookup, `then` runs immediately on the caller's
    // thread under the caller's lock. Otherwise the resolver thread calls back later. The callback
    // checks m_stopping before taking the lock, so it skips the lock once shutdown has begun, and
    // checks again after, for a stop that started while it waited.
    std::vector<AddrRecord> numeric = Resolver::resolveNow(host, port, true);
    if (!numeric.empty()) {
        then(std::move(numeric));
        return;
    }
    m_resolver.resolve(host, port, [this, then = std::move(then)](std::vector<AddrRecord> found) {
        if (m_stopping)
            return;
        AgentLock lock(this);
        if (m_stopping)
            return;
        then(std::move(found));
        // The result may have added candidates or started server requests, so the module is woken
        // to act on them.
        juice::conn_interrupt(this);
    });
}

// A candidate with an address already listed is dropped, so a mapped address equal to a host
// address yields no server-reflexive candidate. A new one is announced with its own copy and then
// paired with every known remote candidate.
void IceAgent::addLocal(LocalCandidate local) {
    for (const LocalCandidate& existing : m_local) {
        if (juice::addrIsEqual(existing.candidate.address, local.candidate.address))
            return; // redundant (RFC 8445 section 5.1.3)
    }
    JLOG_INFO("Local candidate: %s", local.candidate.toSdp().c_str());
    m_local.push_back(std::move(local));
    const Candidate announced = m_local.back().candidate;
    m_notifier.post([callbacks = m_callbacks, announced] {
        if (callbacks->onCandidate)
            callbacks->onCandidate(announced);
    });
    pairLocal(m_local.size() - 1);
}

// Server-reflexive candidates are marked unpairable, so they are only announced and never checked;
// traffic leaves through the host socket they were learned from. The related address is the first
// non-loopback host candidate of the mapped family, and the foundation is built from it when there
// is one.
void IceAgent::addServerReflexive(const AddrRecord& mapped, const std::string& server) {
    LocalCandidate local;
    local.pairable = false;
    local.candidate.type = CandidateType::ServerReflexive;
    local.candidate.address = mapped;
    juice::addrUnmapV4Mapped(local.candidate.address);
    local.candidate.priority = candidatePriority(CandidateType::ServerReflexive, 65535);
    for (const LocalCandidate& host : m_local) {
        if (host.candidate.type == CandidateType::Host &&
            familyOf(host.candidate.address) == familyOf(mapped) && !isLoopback(host.candidate.address)) {
            local.candidate.related = host.candidate.address;
            break;
        }
    }
    local.candidate.foundation =
        candidateFoundation(CandidateType::ServerReflexive, local.candidate.related.value_or(mapped), server);
    addLocal(std::move(local));
}

// The binding state is set up here, and sending and retries are left to updateServerBinding.
void IceAgent::startServerBinding(const AddrRecord& server) {
    ServerBinding binding;
    binding.server = server;
    binding.transaction = newTransactionId();
    binding.rto = m_config.timers.checkRtoMs;
    m_serverBinding = binding;
    updateServerBinding(juice::currentTimestamp());
}

// Requests are retransmitted on doubling timeouts starting from checkRtoMs and capped at
// kMaxCheckRtoMs. If checkRtoMs were 500, the gaps would be 500, 1000, 2000 ms, because the rto
// only doubles from the second transmission on. After kMaxTransmissions sends, the next due time
// gives up, and the server counts as finished with no candidate.
void IceAgent::updateServerBinding(Timestamp now) {
    if (!m_serverBinding || now < m_serverBinding->retransmitAt)
        return;
    ServerBinding& binding = *m_serverBinding;
    if (binding.transmissions >= kMaxTransmissions) {
        JLOG_WARN("STUN server %s did not answer", juice::addrToString(binding.server).c_str());
        m_serverBinding.reset();
        finishServer();
        return;
    }
    StunMessage request;
    request.method = StunMethod::Binding;
    request.transactionId = binding.transaction;
    const std::vector<uint8_t> bytes = serializeStun(request, {}, true);
    juice::conn_send(this, binding.server, reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
    if (binding.transmissions++ > 0)
        binding.rto = std::min(binding.rto * 2, kMaxCheckRtoMs);
    binding.retransmitAt = now + binding.rto;
}

// The server address is looked up at send time through the index, not captured.
TurnClient::Sender IceAgent::turnSender(std::size_t turnIndex) {
    return [this, turnIndex](const std::vector<uint8_t>& bytes) {
        juice::conn_send(this, m_turn[turnIndex]->serverAddress(),
                         reinterpret_cast<const char*>(bytes.data()), bytes.size(), 0);
    };
}

// Every client is polled each round, and its event, None included, goes through handleTurnEvent.
void IceAgent::updateTurn(Timestamp now) {
    for (std::size_t i = 0; i < m_turn.size(); ++i) {
        TurnClient::Event event;
        m_turn[i]->update(now, turnSender(i), event);
        handleTurnEvent(i, std::move(event));
    }
}

// This turns client events into agent state. Allocated adds a relayed candidate (and, under the
// All policy, a server-reflexive one from the mapped address) and counts the server as finished.
// Failed before any relayed candidate exists also finishes the server; after one exists, it fails
// only that candidate's pairs, because the server was already counted. Data from a peer goes
// through the relay-aware datagram path.
void IceAgent::handleTurnEvent(std::size_t turnIndex, TurnClient::Event event) {
    TurnClient& turn = *m_turn[turnIndex];
    switch (event.kind) {
    case TurnClient::Event::Kind::None:
        return;
    case TurnClient::Event::Kind::Allocated: {
        LocalCandidate local;
        local.turn = static_cast<int>(turnIndex);
        local.candidate.type = CandidateType::Relayed;
        local.candidate.address = turn.relayedAddress();
        local.candidate.related = turn.mappedAddress();
        // Local preference falls with the TURN index: the first server gets 65535 and the second
        // 65534.
        local.candidate.priority =
            candidatePriority(CandidateType::Relayed, static_cast<uint32_t>(65535 - turnIndex));
        local.candidate.foundation =
            candidateFoundation(CandidateType::Relayed, turn.relayedAddress(), turn.server().host);
        addLocal(std::move(local));
        if (turn.mappedAddress() && m_config.policy == IceTransportPolicy::All)
            addServerReflexive(*turn.mappedAddress(), turn.server().host);
        finishServer();
        return;
    }
    case TurnClient::Event::Kind::Failed: {
        const auto relayed = relayedLocalFor(static_cast<int>(turnIndex));
        if (!relayed) {
            finishServer(); // the allocation never succeeded: gathering goes on without it
            return;
        }
        // Only pair states change; the relayed candidate stays listed, so a later remote candidate
        // can still be paired with it.
        for (std::size_t i = 0; i < m_checklist.size(); ++i) {
            if (m_checklist[i].local == *relayed)
                m_checklist[i].state = PairState::Failed;
        }
        return;
    }
    case TurnClient::Event::Kind::Data:
        processDatagram(event.data.data(), event.data.size(), event.peer, static_cast<int>(turnIndex));
        return;
    }
}

// The counter stops at zero, so an extra finish cannot underflow it.
void IceAgent::finishServer() {
    if (m_pendingServers > 0)
        --m_pendingServers;
    checkGatheringDone();
}

// Completion is reported at most once, and only after gather started and every counted server has
// finished.
void IceAgent::checkGatheringDone() {
    if (!m_gatherStarted || m_gatheringDone || m_pendingServers > 0)
        return;
    m_gatheringDone = true;
    JLOG_INFO("Candidate gathering done");
    m_notifier.post([callbacks = m_callbacks] {
        if (callbacks->onGatheringDone)
            callbacks->onGatheringDone();
    });
}

// ---- Pairs and checks -------------------------------------------------------------------------------

void IceAgent::addRemoteResolved(Candidate candidate) {
    // Addresses are stored unmapped so that comparisons with received sources and host families
    // treat IPv4-mapped forms as IPv4. A duplicate address never adds a second entry or a new
    // pair; at most it upgrades a peer-reflexive entry's type and foundation.
    juice::addrUnmapV4Mapped(candidate.address);
    if (const auto existing = findRemote(candidate.address)) {
        // A signalled candidate replaces the peer-reflexive one learned from the same address.
        Candidate& known = m_remote[*existing];
        if (known.type == CandidateType::PeerReflexive && candidate.type != CandidateType::PeerReflexive) {
            known.type = candidate.type;
            known.foundation = candidate.foundation;
        }
        return;
    }
    // Remote candidates without a foundation get one derived from type and address.
    if (candidate.foundation.empty())
        candidate.foundation = candidateFoundation(candidate.type, candidate.address, "remote");
    JLOG_INFO("Remote candidate: %s", candidate.toSdp().c_str());
    m_remote.push_back(std::move(candidate));
    pairRemote(m_remote.size() - 1);
    updateState();
    juice::conn_interrupt(this);
}

// Relayed locals pair with any remote of the same family. Direct host locals also need the All
// policy and must match the remote's loopback class, so a loopback host only pairs with a loopback
// peer.
bool IceAgent::canPair(const LocalCandidate& local, const Candidate& remote) const {
    if (!local.pairable || familyOf(local.candidate.address) != familyOf(remote.address))
        return false;
    if (local.turn >= 0)
        return true;
    // The agent's own socket sends from whichever address the route picks, so one direct pair per remote
    // is enough: the first host candidate of the remote's family and loopback class.
    return m_config.policy == IceTransportPolicy::All &&
           isLoopback(local.candidate.address) == isLoopback(remote.address);
}

// Each direct remote gets at most one direct pair. For example, with IPv4 host candidates 0 and 1
// and an IPv4 remote, directLocalFor returns 0, so only local 0 is paired. Relayed locals skip
// this test.
void IceAgent::pairLocal(std::size_t local) {
    for (std::size_t remote = 0; remote < m_remote.size(); ++remote) {
        if (!canPair(m_local[local], m_remote[remote]))
            continue;
        if (m_local[local].turn < 0 && directLocalFor(m_remote[remote].address) != local)
            continue;
        createPair(local, remote);
    }
}

// This is the mirror of pairLocal for a newly added remote, with the same one-direct-pair rule.
void IceAgent::pairRemote(std::size_t remote) {
    for (std::size_t local = 0; local < m_local.size(); ++local) {
        if (!canPair(m_local[local], m_remote[remote]))
            continue;
        if (m_local[local].turn < 0 && directLocalFor(m_remote[remote].address) != local)
            continue;
        createPair(local, remote);
    }
}

// Pair priority comes from both candidate priorities and the current role. The index returned is
// the checklist's; empty means no pair was added.
std::optional<std::size_t> IceAgent::createPair(std::size_t local, std::size_t remote) {
    return m_checklist.add(local, remote, m_local[local].candidate.priority, m_remote[remote].priority,
                           m_role);
}

// This picks the one host candidate that stands for the shared socket toward `peer`: the first
// direct, pairable local of its family and loopback class. The result is empty under a non-All
// policy.
std::optional<std::size_t> IceAgent::directLocalFor(const AddrRecord& peer) const {
    if (m_config.policy != IceTransportPolicy::All)
        return std::nullopt;
    for (std::size_t i = 0; i < m_local.size(); ++i) {
        const LocalCandidate& local = m_local[i];
        if (local.turn < 0 && local.pairable && familyOf(local.candidate.address) == familyOf(peer) &&
            isLoopback(local.candidate.address) == isLoopback(peer))
            return i;
    }
    return std::nullopt;
}

// Gives the first local candidate created by TURN client `turn`, or nothing while that client has
// no relayed candidate.
std::optional<std::size_t> IceAgent::relayedLocalFor(int turn) const {
    for (std::size_t i = 0; i < m_local.size(); ++i) {
        if (m_local[i].turn == turn)
            return i;
    }
    return std::nullopt;
}

// Exact address match, linear over the remote list, which kMaxRemoteCandidates keeps bounded.
std::optional<std::size_t> IceAgent::findRemote(const AddrRecord& address) const {
    for (std::size_t i = 0; i < m_remote.size(); ++i) {
        if (juice::addrIsEqual(m_remote[i].address, address))
            return i;
    }
    return std::nullopt;
}

// This first retransmits outstanding checks, then starts at most one new check per Ta. From
// sendCheck's rto R, the gaps are R, 2R, 4R, capped at kMaxCheckRtoMs. After kMaxTransmissions, an
// ordinary in-progress check fails its pair, while a silent consent request only drops its
// transaction and is judged by updateConsent.
void IceAgent::updateChecks(Timestamp now) {
    if (m_remotePassword.empty() || m_state == IceState::Failed)
        return;
    for (std::size_t i = 0; i < m_checklist.size(); ++i) {
        CandidatePair& pair = m_checklist[i];
        if (!pair.transaction || now < pair.retransmitAt)
            continue;
        if (pair.transmissions >= kMaxTransmissions) {
            // RFC 8489 section 6.2.1: no answer after Rc transmissions; consent has its own timer.
            pair.transaction.reset();
            if (!pair.consentRequest && pair.state == PairState::InProgress) {
                JLOG_DEBUG("Check timed out on pair %zu", i);
                pair.state = PairState::Failed;
            }
            // A timed-out nomination is cleared so updateNomination may try again.
            pair.nominating = false;
            continue;
        }
        ++pair.transmissions;
        pair.rto = std::min(pair.rto * 2, kMaxCheckRtoMs);
        pair.retransmitAt = now + pair.rto;
        transmitCheck(pair);
    }

    if (now < m_nextCheckAt)
        return;
    const std::optional<std::size_t> next = m_checklist.nextToCheck();
    if (!next)
        return;
    sendCheck(*next, now, false);
    m_nextCheckAt = now + m_config.timers.taMs;
}

// Each call uses a fresh transaction ID, so answers to earlier transactions no longer match the
// pair. A pair that already succeeded keeps Succeeded when it is checked again for nomination or
// consent.
void IceAgent::sendCheck(std::size_t index, Timestamp now, bool consent) {
    CandidatePair& pair = m_checklist[index];
    pair.transaction = newTransactionId();
    pair.transmissions = 1;
    pair.rto = m_config.timers.checkRtoMs;
    pair.retransmitAt = now + pair.rto;
    pair.consentRequest = consent;
    if (!consent && pair.state != PairState::Succeeded)
        pair.state = PairState::InProgress;
    transmitCheck(pair);
}

// Retransmissions reuse the stored transaction ID. The username is remote ufrag, colon, local
// ufrag, and the message is signed with the remote password.
void IceAgent::transmitCheck(const CandidatePair& pair) {
    const LocalCandidate& local = m_local[pair.local];
    StunMessage request;
    request.method = StunMethod::Binding;
    request.transactionId = *pair.transaction;
    request.username = m_remoteUfrag + ":" + m_localUfrag;
    // RFC 8445 section 7.1.1: the priority a peer-reflexive candidate from this base would have.
    request.priority = candidatePriority(CandidateType::PeerReflexive, localPreferenceOf(local.candidate));
    if (m_role == IceRole::Controlling)
        request.iceControlling = m_tieBreaker;
    else
        request.iceControlled = m_tieBreaker;
    // USE-CANDIDATE goes out only from the controlling side, on a pair being nominated, and never
    // on consent requests.
    request.useCandidate = m_role == IceRole::Controlling && pair.nominating && !pair.consentRequest;
    const auto bytes = serializeStun(request, shortTermKey(m_remotePassword), true);
    sendVia(local.turn, m_remote[pair.remote].address, bytes);
}

// The controlling side nominates once, one pair at a time, choosing the best succeeded pair. While
// a better pair is still pending, it waits up to nominationDelayMs, counted from the first round
// that saw any succeeded pair. If the best pair has a check in flight, it is re-queued as
// triggered; otherwise a check goes out at once.
void IceAgent::updateNomination(Timestamp now) {
    if (m_role != IceRole::Controlling || m_nominated || m_remotePassword.empty())
        return;
    if (m_checklist.anyNominating())
        return; // one nomination at a time
    const std::optional<std::size_t> best = m_checklist.bestSucceeded();
    if (!best)
        return;
    if (m_firstValidAt == 0)
        m_firstValidAt = now;
    const bool betterPending = m_checklist.hasBetterPending(*best);
    if (betterPending && now - m_firstValidAt < m_config.timers.nominationDelayMs)
        return;
    JLOG_DEBUG("Nominating pair %zu", *best);
    m_checklist[*best].nominating = true;
    if (m_checklist[*best].transaction)
        m_checklist.trigger(*best, true);
    else
        sendCheck(*best, now, false);
}

// Consent runs only on a selected pair in Connected, Completed or Disconnected, and sends a new
// request only when none is outstanding. Silence is measured from the last valid response. With a
// disconnected timeout of 5000 ms and a consent timeout of 30000 ms, 6000 ms of silence gives
// Disconnected and 31000 ms gives Failed.
void IceAgent::updateConsent(Timestamp now) {
    if (!m_selected || (m_state != IceState::Connected && m_state != IceState::Completed &&
                        m_state != IceState::Disconnected))
        return;
    CandidatePair& pair = m_checklist[*m_selected];
    if (now >= m_nextConsentAt && !pair.transaction) {
        sendCheck(*m_selected, now, true);
        m_nextConsentAt = now + consentInterval();
    }
    const Timestamp silent = now - m_lastConsentResponse;
    if (silent >= m_config.timers.consentTimeoutMs) {
        JLOG_WARN("Consent to send expired after %lld ms", static_cast<long long>(silent));
        setState(IceState::Failed);
    } else if (silent >= m_config.timers.disconnectedTimeoutMs && m_state != IceState::Disconnected) {
        setState(IceState::Disconnected);
    }
}

// random32 divided by its maximum lies in [0, 1], so the factor lies in [0.8, 1.2]. For example, a
// 5000 ms base gives an interval from 4000 to 6000 ms.
Timestamp IceAgent::consentInterval() {
    // RFC 7675 section 5.1: uniformly between 0.8 and 1.2 times the base interval.
    const double factor =
        0.8 + 0.4 * (juice::random32() / static_cast<double>(std::numeric_limits<uint32_t>::max()));
    return static_cast<Timestamp>(static_cast<double>(m_config.timers.consentIntervalMs) * factor);
}

// Failed is final here. New becomes Checking once the remote password and at least one pair exist.
// Failure is declared only without a selection, after both sides finished gathering, with every
// pair failed and no triggered check queued. If no pair exists at all, it waits
// disconnectedTimeoutMs after the remote end-of-candidates, in case a peer-reflexive candidate
// appears.
void IceAgent::updateState() {
    const Timestamp now = juice::currentTimestamp();
    if (m_state == IceState::Failed)
        return;
    if (m_state == IceState::New && !m_remotePassword.empty() && !m_checklist.empty())
        setState(IceState::Checking);
    if (m_selected || m_remotePassword.empty() || !m_remoteGatheringDone || !m_gatheringDone)
        return;
    const bool allFailed = m_checklist.allFailed();
    // Without any pair, checks of the peer may still reveal a peer-reflexive candidate: give them time.
    const bool peerHadTime =
        !m_checklist.empty() || now - m_remoteGatheringDoneAt >= m_config.timers.disconnectedTimeoutMs;
    if (allFailed && peerHadTime && !m_checklist.hasTriggered()) {
        JLOG_WARN("Every candidate pair failed");
        setState(IceState::Failed);
    }
}

// Nomination is final for the agent: m_nominated stops updateNomination and selectBest. Consent
// timing restarts only when the selected pair changes, and a repeated nomination of the current
// selection returns early.
void IceAgent::nominate(std::size_t index, Timestamp now) {
    CandidatePair& pair = m_checklist[index];
    pair.nominated = true;
    pair.nominating = false;
    pair.nominateOnSuccess = false;
    if (m_nominated && m_selected == index)
        return;
    m_nominated = true;
    if (m_selected != index) {
        m_selected = index;
        m_lastConsentResponse = now;
        m_nextConsentAt = now + consentInterval();
    }
    JLOG_INFO("Selected pair: %s <-> %s", m_local[pair.local].candidate.toSdp().c_str(),
              m_remote[pair.remote].toSdp().c_str());
    setState(IceState::Completed);
}

// Before nomination, the best succeeded pair is selected so data can flow, and the consent clock
// restarts on a change. Only New or Checking become Connected here; recovery from Disconnected is
// left to the caller.
void IceAgent::selectBest(Timestamp now) {
    if (m_nominated)
        return;
    const std::optional<std::size_t> best = m_checklist.bestSucceeded();
    if (!best)
        return;
    if (m_selected != best) {
        m_selected = best;
        m_lastConsentResponse = now;
        m_nextConsentAt = now + consentInterval();
    }
    if (m_state == IceState::New || m_state == IceState::Checking)
        setState(IceState::Connected);
}

// Nominations in progress are dropped because they belong to the old role, and the new role is
// passed to the checklist, whose pairs were added with the old one.
void IceAgent::switchRole(IceRole role) {
    if (m_role == role)
        return;
    JLOG_INFO("Role conflict: switching to %s", role == IceRole::Controlling ? "controlling" : "controlled");
    m_role = role;
    m_checklist.cancelNominations();
    m_checklist.setRole(role);
}

// ---- Datagrams --------------------------------------------------------------------------------------

void IceAgent::processDatagram(const uint8_t* data, std::size_t size, const AddrRecord& source, int turn) {
    // STUN is told apart from application data first. Non-Binding STUN is ignored. A Binding
    // answer counts as the server-reflexive response only when it arrived directly, from the STUN
    // server's address, with the outstanding transaction ID; it finishes that server whether it
    // succeeded or not.
    if (looksLikeStun(data, size)) {
        const auto message = parseStun(data, size);
        if (!message) {
            JLOG_DEBUG("Ignoring malformed STUN message from %s", juice::addrToString(source).c_str());
            return;
        }
        if (message->method != StunMethod::Binding)
            return;
        if (turn < 0 && m_serverBinding && juice::addrIsEqual(source, m_serverBinding->server) &&
            message->transactionId == m_serverBinding->transaction) {
            if (message->messageClass == StunClass::SuccessResponse && message->mappedAddress)
                addServerReflexive(*message->mappedAddress, m_config.stunServer->host);
            else
                JLOG_WARN("STUN server answered with error %d", message->errorCode);
            m_serverBinding.reset();
            finishServer();
            return;
        }
        switch (message->messageClass) {
        case StunClass::Request:
            handleBindingRequest(*message, data, size, source, turn);
            return;
        case StunClass::SuccessResponse:
        case StunClass::ErrorResponse:
            handleBindingResponse(*message, data, size, source);
            return;
        case StunClass::Indication:
            return; // keep-alive
        }
        return;
    }
    // Application data is accepted only from addresses the checks have seen.
    if (!findRemote(source)) {
        JLOG_VERBOSE("Ignoring datagram from unknown address %s", juice::addrToString(source).c_str());
        return;
    }
    if (!m_callbacks->onRecv)
        return;
    // The payload is copied because the caller's buffer does not outlive this call. postData may
    // refuse when its queue is full, and the datagram is then dropped.
    std::vector<uint8_t> copy(data, data + size);
    if (!m_notifier.postData([callbacks = m_callbacks, copy = std::move(copy)] {
            callbacks->onRecv(copy.data(), copy.size());
        }))
        JLOG_VERBOSE("Receive queue full, datagram dropped");
}

// Requests must carry this agent's ufrag prefix and verify against the local password. Unknown
// comprehension-required attributes get a 420. In a role conflict, the side with the larger or
// equal tie-breaker becomes or stays controlling, and the other side either switches or answers
// 487. The success response goes out before any candidate learning or pairing.
void IceAgent::handleBindingRequest(const StunMessage& message, const uint8_t* raw, std::size_t size,
                                    const AddrRecord& source, int turn) {
    // RFC 8445 section 7.3: the request must be for this agent's current credentials.
    const std::string prefix = m_localUfrag + ":";
    if (message.username.rfind(prefix, 0) != 0) {
        JLOG_DEBUG("Ignoring check with unknown username from %s", juice::addrToString(source).c_str());
        return;
    }
    if (!message.hasIntegrity || !verifyStunIntegrity(raw, size, message, shortTermKey(m_localPassword))) {
        JLOG_DEBUG("Ignoring check with bad integrity from %s", juice::addrToString(source).c_str());
        return;
    }
    if (!message.unknownRequired.empty()) {
        respond(message, source, turn, 420, message.unknownRequired);
        return;
    }
    // RFC 8445 section 7.3.1.1: role conflicts are settled by the tie-breakers.
    if (m_role == IceRole::Controlling && message.iceControlling) {
        if (m_tieBreaker >= *message.iceControlling) {
            respond(message, source, turn, 487);
            return;
        }
        switchRole(IceRole::Controlled);
    } else if (m_role == IceRole::Controlled && message.iceControlled) {
        if (m_tieBreaker >= *message.iceControlled) {
            switchRole(IceRole::Controlling);
        } else {
            respond(message, source, turn, 487);
            return;
        }
    }
    respond(message, source, turn, 0);

    std::optional<std::size_t> remote = findRemote(source);
    if (!remote) {
        // Once the remote list is full, no new peer-reflexive candidate is learned, but the
        // request has already been answered.
        if (m_remote.size() >= kMaxRemoteCandidates)
            return;
        // RFC 8445 section 7.3.1.3: a check from an unknown address reveals a peer-reflexive candidate.
        Candidate learned;
        learned.type = CandidateType::PeerReflexive;
        learned.address = source;
        // The learned priority is the one the peer put in its request, with a default of
        // peer-reflexive type and local preference 65535.
        learned.priority = message.priority.value_or(candidatePriority(CandidateType::PeerReflexive, 65535));
        learned.foundation = candidateFoundation(CandidateType::PeerReflexive, source, "remote");
        JLOG_INFO("Peer-reflexive remote candidate %s", juice::addrToString(source).c_str());
        m_remote.push_back(learned);
        remote = m_remote.size() - 1;
    }
    // The local side of the pair is the relayed candidate for relayed traffic, otherwise the host
    // candidate standing for the direct socket toward the source.
    const auto local = turn >= 0 ? relayedLocalFor(turn) : directLocalFor(source);
    if (!local)
        return;
    const auto pairIndex = createPair(*local, *remote);
    if (!pairIndex)
        return;
    CandidatePair& pair = m_checklist[*pairIndex];
    // RFC 8445 section 7.3.1.4: triggered check.
    if (pair.state == PairState::Failed || pair.state == PairState::Waiting ||
        pair.state == PairState::Frozen) {
        pair.state = PairState::Waiting;
        m_checklist.trigger(*pairIndex);
    }
    // On the controlled side, USE-CANDIDATE nominates a succeeded pair at once, otherwise the pair
    // is nominated when its own check succeeds.
    if (message.useCandidate && m_role == IceRole::Controlled) {
        if (pair.state == PairState::Succeeded)
            nominate(*pairIndex, juice::currentTimestamp());
        else
            pair.nominateOnSuccess = true;
    }
    updateState();
    juice::conn_interrupt(this);
}

// Success responses carry the request's source as the mapped address. Error responses give the
// reason text by code: 487 gives "Role Conflict", and any other code gives "Unknown Attribute".
// Responses are signed with the local password and sent back by the same path, relayed or direct.
void IceAgent::respond(const StunMessage& request, const AddrRecord& source, int turn, int errorCode,
                       const std::vector<uint16_t>& unknown) {
    StunMessage response;
    response.method = StunMethod::Binding;
    response.transactionId = request.transactionId;
    if (errorCode == 0) {
        response.messageClass = StunClass::SuccessResponse;
        response.mappedAddress = source;
    } else {
        response.messageClass = StunClass::ErrorResponse;
        response.errorCode = errorCode;
        response.errorReason = errorCode == 487 ? "Role Conflict" : "Unknown Attribute";
        response.unknownAttributes = unknown;
    }
    sendVia(turn, source, serializeStun(response, shortTermKey(m_localPassword), true));
}

// Responses are matched to a pair by transaction ID and verified with the remote password before
// any state changes. A 487 on an ordinary check makes the agent switch role and check the pair
// again. Other errors fail the pair unless it already succeeded. Consent answers only refresh
// liveness and may lift Disconnected.
void IceAgent::handleBindingResponse(const StunMessage& message, const uint8_t* raw, std::size_t size,
                                     const AddrRecord& source) {
    const std::optional<std::size_t> index = m_checklist.findTransaction(message.transactionId);
    if (!index || m_remotePassword.empty())
        return;
    if (!message.hasIntegrity || !verifyStunIntegrity(raw, size, message, shortTermKey(m_remotePassword))) {
        JLOG_DEBUG("Ignoring response with bad integrity from %s", juice::addrToString(source).c_str());
        return;
    }
    const Timestamp now = juice::currentTimestamp();
    CandidatePair& pair = m_checklist[*index];
    const bool consent = pair.consentRequest;
    pair.transaction.reset();
    pair.consentRequest = false;

    if (message.messageClass == StunClass::ErrorResponse) {
        if (message.errorCode == 487 && !consent) {
            // RFC 8445 section 7.2.5.1: take the other role and check the pair again.
            switchRole(m_role == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling);
            if (pair.state != PairState::Succeeded)
                pair.state = PairState::Waiting;
            m_checklist.trigger(*index, true);
            return;
        }
        if (!consent) {
            JLOG_DEBUG("Check failed with error %d", message.errorCode);
            pair.nominating = false;
            if (pair.state != PairState::Succeeded)
                pair.state = PairState::Failed;
        }
        return;
    }
    // RFC 8445 section 7.2.5.2.1: the response must come from where the request went.
    if (!juice::addrIsEqual(source, m_remote[pair.remote].address)) {
        if (!consent)
            pair.state = PairState::Failed;
        return;
    }
    // std::max keeps the last-response time from moving backward. It is updated for ordinary
    // checks as well as consent requests.
    m_lastConsentResponse = std::max(m_lastConsentResponse, now);
    if (consent) {
        if (m_state == IceState::Disconnected)
            setState(m_nominated ? IceState::Completed : IceState::Connected);
        return;
    }
    pair.state = PairState::Succeeded;
    // A success on a pair being nominated, or one the peer asked to nominate, completes
    // nomination. Otherwise the best pair is selected, and if that is this pair, a Disconnected
    // agent recovers to Connected.
    if (pair.nominating || pair.nominateOnSuccess) {
        nominate(*index, now);
    } else {
        selectBest(now);
        if (m_state == IceState::Disconnected && m_selected == index)
            setState(IceState::Connected);
    }
}

// The direct path returns conn_send's result. The relayed path needs an Allocated client, makes
// sure a permission exists for the destination, and returns the payload size rather than the
// wrapped size on success.
int IceAgent::sendVia(int turn, const AddrRecord& destination, const std::vector<uint8_t>& bytes) {
    if (turn < 0)
        return juice::conn_send(this, destination, reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                0);
    TurnClient& client = *m_turn[static_cast<std::size_t>(turn)];
    if (client.state() != TurnClient::State::Allocated)
        return -ENOTCONN;
    client.requirePermission(destination, juice::currentTimestamp(),
                             turnSender(static_cast<std::size_t>(turn)));
    const std::vector<uint8_t> wrapped = client.wrapSend(destination, bytes.data(), bytes.size());
    const int sent = juice::conn_send(this, client.serverAddress(),
                                      reinterpret_cast<const char*>(wrapped.data()), wrapped.size(), 0);
    return sent < 0 ? sent : static_cast<int>(bytes.size());
}

// Repeated states are not reported. The new state is captured by value so the posted callback
// reports this transition even if more follow.
void IceAgent::setState(IceState state) {
    if (m_state == state)
        return;
    JLOG_INFO("ICE state: %s -> %s", iceStateName(m_state), iceStateName(state));
    m_state = state;
    m_notifier.post([callbacks = m_callbacks, state] {
        if (callbacks->onStateChanged)
            callbacks->onStateChanged(state);
    });
}

} // namespace quor::ice
