// A TURN client over UDP (RFC 8656) for one server: the allocation with long-term credentials (401
// REALM/NONCE, 438 stale nonce), its refresh before expiry, permissions refreshed before their 300 s run
// out, and data through Send and Data indications. Not thread-safe: the agent calls it under its lock.
#pragma once

#include "ice/ice_config.h"
#include "ice/stun_message.h"
#include "quor-libjuice/addr.h"
#include "quor-libjuice/timestamp.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quor::ice {

class TurnClient {
public:
    enum class State { Resolving, Allocating, Allocated, Failed };

    struct Event {
        enum class Kind { None, Allocated, Failed, Data };
        Kind kind = Kind::None;
        juice::AddrRecord peer;    // Data: the sender
        std::vector<uint8_t> data; // Data: the payload
        std::string error;         // Failed: why
    };

    using Sender = std::function<void(const std::vector<uint8_t>&)>;

    TurnClient(TurnServer server, const IceTimers& timers);

    // The server's address is known: start allocating.
    void start(const juice::AddrRecord& serverAddress, juice::Timestamp now, const Sender& send);
    void failResolution();
    // Retransmissions, refreshes and permission renewals; returns when it next wants to run.
    juice::Timestamp update(juice::Timestamp now, const Sender& send, Event& event);
    // A STUN message that came from the server.
    Event handle(const StunMessage& message, const uint8_t* raw, std::size_t size, juice::Timestamp now,
                 const Sender& send);
    // Makes sure a permission for the peer's address exists or is being created.
    void requirePermission(const juice::AddrRecord& peer, juice::Timestamp now, const Sender& send);
    // A Send indication that carries the datagram to the peer through the relay.
    std::vector<uint8_t> wrapSend(const juice::AddrRecord& peer, const uint8_t* data, std::size_t size) const;

    State state() const { return m_state; }
    bool isServer(const juice::AddrRecord& source) const;
    const juice::AddrRecord& serverAddress() const { return m_serverAddress; }
    const juice::AddrRecord& relayedAddress() const { return m_relayed; }
    const std::optional<juice::AddrRecord>& mappedAddress() const { return m_mapped; }
    const TurnServer& server() const { return m_server; }

private:
    enum class Purpose { Allocate, Refresh, Permission };
    struct Transaction {
        Purpose purpose = Purpose::Allocate;
        std::string peerKey;
        juice::AddrRecord peer;
        StunMessage request;
        bool authenticated = false;
        int transmissions = 0;
        juice::Timestamp retransmitAt = 0;
        juice::Timestamp rto = 0;
    };
    struct Permission {
        juice::AddrRecord peer;
        bool installed = false;
        bool pending = false;
        juice::Timestamp refreshAt = 0;
    };

    void sendRequest(Purpose purpose, StunMessage request, const juice::AddrRecord* peer,
                     juice::Timestamp now, const Sender& send);
    void transmit(Transaction& transaction, const Sender& send);
    StunMessage allocateRequest() const;
    StunMessage refreshRequest() const;
    StunMessage permissionRequest(const juice::AddrRecord& peer) const;
    Event fail(const std::string& reason);
    void scheduleRefresh(juice::Timestamp now, uint32_t lifetimeS);
    static std::string keyOf(const juice::AddrRecord& peer);

    TurnServer m_server;
    IceTimers m_timers;
    State m_state = State::Resolving;
    juice::AddrRecord m_serverAddress;
    std::string m_realm;
    std::string m_nonce;
    std::vector<uint8_t> m_key;
    int m_staleNonceRetries = 0;
    juice::AddrRecord m_relayed;
    std::optional<juice::AddrRecord> m_mapped;
    juice::Timestamp m_refreshAt = 0;
    std::map<TransactionId, Transaction> m_transactions;
    std::map<std::string, Permission> m_permissions;
};

} // namespace quor::ice
