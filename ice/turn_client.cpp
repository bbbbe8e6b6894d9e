/*
 * Runs one TURN allocation as a state machine: Resolving until start, Allocating until the
 * Allocate answer, then Allocated, or Failed. Every request goes through sendRequest, which gives
 * it a fresh transaction ID, adds long-term credentials once a nonce is known and stores it in
 * m_transactions. update retransmits those entries and sends the allocation and permission
 * refreshes when due. handle matches each response to its entry, retries on 401 or 438, and
 * records the relayed address or the installed permission. Permissions are keyed by host string,
 * so every port of one address shares an entry.
 */
#include "ice/turn_client.h"

#include "ice/stun.h"
#include "quor-libjuice/log.h"

#include <algorithm>
#include <limits>

namespace quor::ice {

namespace {
// A stale nonce is answered by retrying with the new one; a server that keeps calling it stale is broken.
constexpr int kMaxStaleNonceRetries = 3;
} // namespace

TurnClient::TurnClient(TurnServer server, const IceTimers& timers)
    : m_server(std::move(server))
    , m_timers(timers) {}

std::string TurnClient::keyOf(const juice::AddrRecord& peer) {
    // Permissions are per IP address, whatever the port (RFC 8656 section 9).
    return juice::addrHostToString(peer);
}

bool TurnClient::isServer(const juice::AddrRecord& source) const {
    // In Resolving no address has been stored yet, so nothing counts as the server's; in every
    // later state, Failed included, the source must equal the address given to start.
    return m_state != State::Resolving && juice::addrIsEqual(source, m_serverAddress);
}

// Leaving Resolving lets update service transactions; on a fresh client m_nonce is empty, so this
// first Allocate goes unauthenticated and the server's 401 supplies the realm and nonce.
void TurnClient::start(const juice::AddrRecord& serverAddress, juice::Timestamp now, const Sender& send) {
    m_serverAddress = serverAddress;
    m_state = State::Allocating;
    JLOG_DEBUG("TURN allocation on %s", juice::addrToString(serverAddress).c_str());
    sendRequest(Purpose::Allocate, allocateRequest(), nullptr, now, send);
}

void TurnClient::failResolution() {
    fail("TURN server address could not be resolved: " + m_server.host);
}

// Once Failed, update returns at once and handle ignores every message, so clearing the maps ends
// all work; realm, nonce and key are kept.
TurnClient::Event TurnClient::fail(const std::string& reason) {
    m_state = State::Failed;
    m_transactions.clear();
    m_permissions.clear();
    JLOG_ERROR("%s", reason.c_str());
    Event event;
    event.kind = Event::Kind::Failed;
    event.error = reason;
    return event;
}

StunMessage TurnClient::allocateRequest() const {
    StunMessage m;
    m.method = StunMethod::Allocate;
    m.requestedTransport = kTransportUdp;
    m.lifetime = kTurnRequestedLifetimeS;
    return m;
}

StunMessage TurnClient::refreshRequest() const {
    StunMessage m;
    m.method = StunMethod::Refresh;
    m.lifetime = kTurnRequestedLifetimeS;
    return m;
}

StunMessage TurnClient::permissionRequest(const juice::AddrRecord& peer) const {
    StunMessage m;
    m.method = StunMethod::CreatePermission;
    m.peerAddress = peer;
    return m;
}

// Every send, retries included, uses a new transaction ID, so a late answer to a superseded
// request finds no entry in handle and is dropped. The transaction records whether credentials
// were added, so transmit signs with m_key exactly when USERNAME, REALM and NONCE are present.
void TurnClient::sendRequest(Purpose purpose, StunMessage request, const juice::AddrRecord* peer,
                             juice::Timestamp now, const Sender& send) {
    request.messageClass = StunClass::Request;
    request.transactionId = newTransactionId();
    Transaction transaction;
    transaction.purpose = purpose;
    if (peer) {
        transaction.peer = *peer;
        transaction.peerKey = keyOf(*peer);
    }
    transaction.authenticated = !m_nonce.empty();
    if (transaction.authenticated) {
        request.username = m_server.username;
        request.realm = m_realm;
        request.nonce = m_nonce;
    }
    transaction.request = request;
    transaction.rto = m_timers.checkRtoMs;
    transaction.retransmitAt = now;
    // The entry is stored before the first send so transmit counts it on the stored copy; the
    // reference stays valid because std::map never moves its nodes. With checkRtoMs at 500, a
    // request sent at t goes out again at t + 500.
    auto& stored = m_transactions[request.transactionId] = transaction;
    transmit(stored, send);
    stored.retransmitAt = now + stored.rto;
}

void TurnClient::transmit(Transaction& transaction, const Sender& send) {
    ++transaction.transmissions;
    send(serializeStun(transaction.request, transaction.authenticated ? m_key : std::vector<uint8_t>{},
                       false));
}

// A positive allocationRefreshMs wins outright. Otherwise the refresh goes one
// kTurnRefreshMarginMs before expiry when the lifetime exceeds twice that margin, else at half the
// lifetime, e.g. 2 s for a 4 s lifetime; the 1 s floor stops a zero lifetime from refreshing in a
// tight loop.
void TurnClient::scheduleRefresh(juice::Timestamp now, uint32_t lifetimeS) {
    const int64_t lifetimeMs = static_cast<int64_t>(lifetimeS) * 1000;
    int64_t delay = lifetimeMs / 2; // a short lifetime still leaves room for the refresh to arrive
    if (m_timers.allocationRefreshMs > 0)
        delay = m_timers.allocationRefreshMs;
    else if (lifetimeMs > 2 * kTurnRefreshMarginMs)
        delay = lifetimeMs - kTurnRefreshMarginMs;
    delay = std::max<int64_t>(delay, 1000);
    m_refreshAt = now + delay;
}

// Nothing is queued before Allocated, so a peer asked for earlier needs another call. An installed
// entry or one with a request in flight is left alone, so repeated calls for one address, on any
// port, send at most one CreatePermission.
void TurnClient::requirePermission(const juice::AddrRecord& peer, juice::Timestamp now, const Sender& send) {
    if (m_state != State::Allocated)
        return;
    Permission& permission = m_permissions[keyOf(peer)];
    if (permission.installed || permission.pending)
        return;
    permission.peer = peer;
    permission.pending = true;
    sendRequest(Purpose::Permission, permissionRequest(peer), &peer, now, send);
}

std::vector<uint8_t> TurnClient::wrapSend(const juice::AddrRecord& peer, const uint8_t* data,
                                          std::size_t size) const {
    StunMessage indication;
    indication.messageClass = StunClass::Indication;
    indication.method = StunMethod::Send;
    indication.transactionId = newTransactionId();
    indication.peerAddress = peer;
    indication.data = std::vector<uint8_t>(data, data + size);
    return serializeStun(indication, {}, false);
}

// Returns the earliest moment anything is due; max() means nothing is scheduled.
juice::Timestamp TurnClient::update(juice::Timestamp now, const Sender& send, Event& event) {
    juice::Timestamp next = std::numeric_limits<juice::Timestamp>::max();
    if (m_state == State::Failed || m_state == State::Resolving)
        return next;

    for (auto it = m_transactions.begin(); it != m_transactions.end();) {
        Transaction& t = it->second;
        if (now < t.retransmitAt) {
            next = std::min(next, t.retransmitAt);
            ++it;
            continue;
        }
        // After kMaxTransmissions sends the entry is dropped. A lost permission request only
        // clears pending, so requirePermission or the refresh pass can try again; an unanswered
        // Allocate or Refresh fails the client. purpose and peerKey are copied first because t
        // refers into the erased node.
        if (t.transmissions >= kMaxTransmissions) {
            const Purpose purpose = t.purpose;
            const std::string peerKey = t.peerKey;
            it = m_transactions.erase(it);
            if (purpose == Purpose::Permission) {
                m_permissions[peerKey].pending = false;
                continue;
            }
            event = fail(purpose == Purpose::Allocate ? "TURN server did not answer the allocation"
                                                      : "TURN server did not answer the refresh");
            return next;
        }
        transmit(t, send);
        t.rto = std::min(t.rto * 2, kMaxCheckRtoMs);
        t.retransmitAt = now + t.rto;
        next = std::min(next, t.retransmitAt);
        ++it;
    }

    if (m_state != State::Allocated)
        return next;
    // Parking m_refreshAt at max stops a second Refresh while one is in flight; its success sets a
    // new time through scheduleRefresh, and an error or silence fails the client.
    if (now >= m_refreshAt) {
        JLOG_DEBUG("TURN allocation refresh on %s", m_server.host.c_str());
        sendRequest(Purpose::Refresh, refreshRequest(), nullptr, now, send);
        m_refreshAt = std::numeric_limits<juice::Timestamp>::max();
    } else {
        next = std::min(next, m_refreshAt);
    }
    for (auto& [key, permission] : m_permissions) {
        if (!permission.installed || permission.pending)
            continue;
        if (now >= permission.refreshAt) {
            JLOG_DEBUG("TURN permission refresh for %s", key.c_str());
            permission.pending = true;
            sendRequest(Purpose::Permission, permissionRequest(permission.peer), &permission.peer, now, send);
        } else {
            next = std::min(next, permission.refreshAt);
        }
    }
    return next;
}

// Data indications pass through without a transaction; any other message must be a response whose
// ID is still in m_transactions, otherwise the None event comes back and nothing changes.
TurnClient::Event TurnClient::handle(const StunMessage& message, const uint8_t* raw, std::size_t size,
                                     juice::Timestamp now, const Sender& send) {
    Event event;
    if (m_state == State::Failed)
        return event;
    if (message.messageClass == StunClass::Indication && message.method == StunMethod::Data) {
        if (message.peerAddress && message.data) {
            event.kind = Event::Kind::Data;
            event.peer = *message.peerAddress;
            event.data = *message.data;
        }
        return event;
    }
    if (message.messageClass != StunClass::SuccessResponse &&
        message.messageClass != StunClass::ErrorResponse)
        return event;
    const auto it = m_transactions.find(message.transactionId);
    if (it == m_transactions.end())
        return event;
    // Answers to authenticated requests must prove the server knows the key; forged ones are ignored.
    if (it->second.authenticated && message.hasIntegrity && !verifyStunIntegrity(raw, size, message, m_key)) {
        JLOG_WARN("TURN response with a wrong MESSAGE-INTEGRITY ignored");
        return event;
    }
    // Moved out and erased first, because sendRequest inserts under a new ID and fail clears the
    // map.
    Transaction transaction = std::move(it->second);
    m_transactions.erase(it);

    if (message.messageClass == StunClass::ErrorResponse) {
        // 401 earns one retry, and only for a request sent without credentials; a 401 to an
        // authenticated request fails. 438 retries with the new nonce up to kMaxStaleNonceRetries
        // times in a row, reset only by a success answer.
        const bool canAuthenticate = message.errorCode == 401 && !transaction.authenticated &&
                                     !message.realm.empty() && !message.nonce.empty();
        const bool staleNonce =
            message.errorCode == 438 && !message.nonce.empty() && m_staleNonceRetries < kMaxStaleNonceRetries;
        if (canAuthenticate || staleNonce) {
            if (staleNonce) {
                ++m_staleNonceRetries;
                JLOG_DEBUG("TURN nonce is stale, retrying with the new one");
            }
            if (!message.realm.empty())
                m_realm = message.realm;
            m_nonce = message.nonce;
            m_key = longTermKey(m_server.username, m_realm, m_server.password);
            // The credentials are stripped so sendRequest adds the current ones; a non-empty
            // peerKey marks a permission request, whose peer is passed on.
            StunMessage retry = transaction.request;
            retry.username.clear();
            retry.realm.clear();
            retry.nonce.clear();
            sendRequest(transaction.purpose, retry, transaction.peerKey.empty() ? nullptr : &transaction.peer,
                        now, send);
            return event;
        }
        const std::string what = "TURN " +
                                 std::string(transaction.purpose == Purpose::Allocate  ? "allocation"
                                             : transaction.purpose == Purpose::Refresh ? "refresh"
                                                                                       : "permission") +
                                 " on " + m_server.host + " failed: " + std::to_string(message.errorCode) +
                                 " " + message.errorReason;
        // A refused permission only clears pending; the allocation survives.
        if (transaction.purpose == Purpose::Permission) {
            JLOG_WARN("%s", what.c_str());
            m_permissions[transaction.peerKey].pending = false;
            return event;
        }
        return fail(what);
    }

    m_staleNonceRetries = 0;
    switch (transaction.purpose) {
    case Purpose::Allocate:
        if (!message.relayedAddress)
            return fail("TURN allocation answer without a relayed address");
        m_relayed = *message.relayedAddress;
        m_mapped = message.mappedAddress;
        m_state = State::Allocated;
        scheduleRefresh(now, message.lifetime.value_or(kTurnRequestedLifetimeS));
        JLOG_INFO("TURN allocation done, relayed address %s", juice::addrToString(m_relayed).c_str());
        event.kind = Event::Kind::Allocated;
        return event;
    case Purpose::Refresh:
        scheduleRefresh(now, message.lifetime.value_or(kTurnRequestedLifetimeS));
        return event;
    case Purpose::Permission: {
        Permission& permission = m_permissions[transaction.peerKey];
        permission.installed = true;
        permission.pending = false;
        permission.refreshAt = now + m_timers.permissionRefreshMs;
        return event;
    }
    }
    return event;
}

} // namespace quor::ice
