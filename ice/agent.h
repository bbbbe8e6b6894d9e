// The ICE agent (RFC 8445): gathers host, server-reflexive and relayed candidates, runs connectivity
// checks with retransmission, triggered checks and regular nomination, repairs role conflicts, learns
// peer-reflexive candidates, keeps consent fresh (RFC 7675) and carries the application's datagrams on the
// selected pair.
//
// Threads: the public methods may be called from any thread. The agent's protocol work runs on the
// process-wide "juice poll" thread under the connection registry's mutex, which the public methods take
// too. Host names are resolved on short-lived resolver threads. Every callback of IceCallbacks runs on
// the agent's own callback thread (see ice_config.h), never under the agent's lock.
//
// Typical use by a peer connection: create with the role (the offerer controls) and the servers; send
// localUfrag/localPassword in the description; gather() and pass every onCandidate to the peer (trickle);
// setRemoteCredentials and addRemoteCandidate as the peer's description and candidates arrive, in any
// order; setRemoteGatheringDone at the peer's end of candidates; send once onStateChanged reports
// Connected or Completed, receive through onRecv; restart() with fresh credentials for an ICE restart.
#pragma once

#include "ice/candidate.h"
#include "ice/candidate_pair.h"
#include "ice/checklist.h"
#include "ice/ice_config.h"
#include "ice/notifier.h"
#include "ice/resolver.h"
#include "ice/stun_message.h"
#include "ice/turn_client.h"
#include "quor-libjuice/conn_agent.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quor::ice {

class IceAgent : public juice::ConnAgent {
public:
    // nullptr (and the reason in error) when the agent's UDP socket cannot be opened.
    static std::unique_ptr<IceAgent> create(IceConfig config, std::string* error = nullptr);
    // Stops the callbacks (one already running finishes first), joins the resolver threads and closes the
    // socket. May be called from one of the agent's own callbacks.
    ~IceAgent() override;
    IceAgent(const IceAgent&) = delete;
    IceAgent& operator=(const IceAgent&) = delete;

    // Starts gathering: host candidates at once, server-reflexive and relayed ones as servers answer.
    // false when gathering had already started.
    bool gather();
    std::string localUfrag() const;
    std::string localPassword() const;
    std::vector<Candidate> localCandidates() const;
    uint16_t localPort() const;

    void setRemoteCredentials(const std::string& ufrag, const std::string& password);
    // false for a candidate that cannot be used (unparsable, other transport, list full).
    bool addRemoteCandidate(const Candidate& candidate);
    bool addRemoteCandidate(const std::string& sdpAttribute);
    void setRemoteGatheringDone();

    // Sends one datagram on the selected pair: bytes sent, -ENOTCONN without a selected pair, or the
    // socket's -errno.
    int send(const uint8_t* data, std::size_t size);
    std::optional<SelectedPair> selectedPair() const;
    IceState state() const;
    IceRole role() const;

    // ICE restart (RFC 8445 section 9): new local credentials (random when empty), remote credentials and
    // candidates forgotten, checks start again once the peer's new ones are given. Local candidates stay.
    void restart(const std::string& ufrag = {}, const std::string& password = {});

    // Connection-module entries: poll thread, registry mutex held.
    int connRecv(const char* data, std::size_t size, const juice::AddrRecord& source) override;
    int connUpdate(juice::Timestamp& nextTimestamp) override;
    void connFail() override;
    int connTcpState(const juice::AddrRecord& remote, juice::TcpState state) override;

private:
    struct LocalCandidate {
        Candidate candidate;
        int turn = -1;        // index of the TURN client relaying it, -1 for the agent's own socket
        bool pairable = true; // server-reflexive candidates are announced, never paired
    };
    struct ServerBinding {
        juice::AddrRecord server;
        TransactionId transaction{};
        int transmissions = 0;
        juice::Timestamp retransmitAt = 0;
        juice::Timestamp rto = 0;
    };

    explicit IceAgent(IceConfig config);

    // Gathering.
    void resolveThen(const std::string& host, uint16_t port,
                     std::function<void(std::vector<juice::AddrRecord>)> then);
    void addLocal(LocalCandidate local);
    void addServerReflexive(const juice::AddrRecord& mapped, const std::string& server);
    void startServerBinding(const juice::AddrRecord& server);
    void updateServerBinding(juice::Timestamp now);
    void updateTurn(juice::Timestamp now);
    void handleTurnEvent(std::size_t turnIndex, TurnClient::Event event);
    void finishServer();
    void checkGatheringDone();

    // Pairs and checks.
    void addRemoteResolved(Candidate candidate);
    void pairLocal(std::size_t local);
    void pairRemote(std::size_t remote);
    bool canPair(const LocalCandidate& local, const Candidate& remote) const;
    std::optional<std::size_t> createPair(std::size_t local, std::size_t remote);
    std::optional<std::size_t> directLocalFor(const juice::AddrRecord& peer) const;
    std::optional<std::size_t> relayedLocalFor(int turn) const;
    std::optional<std::size_t> findRemote(const juice::AddrRecord& address) const;
    void updateChecks(juice::Timestamp now);
    void updateNomination(juice::Timestamp now);
    void updateConsent(juice::Timestamp now);
    void updateState();
    void sendCheck(std::size_t pair, juice::Timestamp now, bool consent);
    void transmitCheck(const CandidatePair& pair);
    void nominate(std::size_t pair, juice::Timestamp now);
    void selectBest(juice::Timestamp now);
    void switchRole(IceRole role);

    // Datagrams.
    void processDatagram(const uint8_t* data, std::size_t size, const juice::AddrRecord& source, int turn);
    void handleBindingRequest(const StunMessage& message, const uint8_t* raw, std::size_t size,
                              const juice::AddrRecord& source, int turn);
    void handleBindingResponse(const StunMessage& message, const uint8_t* raw, std::size_t size,
                               const juice::AddrRecord& source);
    void respond(const StunMessage& request, const juice::AddrRecord& source, int turn, int errorCode,
                 const std::vector<uint16_t>& unknown = {});
    int sendVia(int turn, const juice::AddrRecord& destination, const std::vector<uint8_t>& bytes);
    TurnClient::Sender turnSender(std::size_t turnIndex);

    void setState(IceState state);
    juice::Timestamp consentInterval();

    // Immutable after construction.
    const IceConfig m_config;
    // Each queued event holds its own reference, so a callback that destroys the agent keeps running on
    // valid memory.
    const std::shared_ptr<const IceCallbacks> m_callbacks;

    // Guarded by the connection registry's mutex (conn_lock): everything below except the notifier, the
    // resolver and m_stopping, which synchronise themselves.
    std::string m_localUfrag;
    std::string m_localPassword;
    std::string m_remoteUfrag;
    std::string m_remotePassword;
    IceRole m_role;
    uint64_t m_tieBreaker;
    IceState m_state = IceState::New;
    bool m_gatherStarted = false;
    bool m_gatheringDone = false;
    bool m_remoteGatheringDone = false;
    juice::Timestamp m_remoteGatheringDoneAt = 0;
    int m_pendingServers = 0;
    std::size_t m_pendingResolutions = 0; // remote host names being resolved
    std::vector<LocalCandidate> m_local;
    std::vector<Candidate> m_remote;
    CheckList m_checklist;
    std::optional<std::size_t> m_selected;
    bool m_nominated = false;
    juice::Timestamp m_nextCheckAt = 0;
    juice::Timestamp m_firstValidAt = 0;
    juice::Timestamp m_lastConsentResponse = 0;
    juice::Timestamp m_nextConsentAt = 0;
    std::optional<ServerBinding> m_serverBinding;
    std::vector<std::unique_ptr<TurnClient>> m_turn;
    bool m_registered = false;

    std::atomic<bool> m_stopping{false};
    Notifier m_notifier;
    Resolver m_resolver;
};

} // namespace quor::ice
