// A candidate pair of the check list (RFC 8445 section 6.1.2) and the state of its connectivity check.
#pragma once

#include "ice/stun_message.h"
#include "quor-libjuice/timestamp.h"

#include <cstdint>
#include <optional>

namespace quor::ice {

enum class PairState { Frozen, Waiting, InProgress, Succeeded, Failed };

struct CandidatePair {
    std::size_t local = 0;  // index into the agent's local candidates
    std::size_t remote = 0; // index into the agent's remote candidates
    uint64_t priority = 0;
    uint32_t localPriority = 0;
    uint32_t remotePriority = 0;
    PairState state = PairState::Waiting;
    bool nominated = false;
    // Controlled side: the peer nominated this pair before its own check succeeded.
    bool nominateOnSuccess = false;
    // Controlling side: the next check carries USE-CANDIDATE.
    bool nominating = false;
    // Current transaction of the check (or consent request) on this pair.
    std::optional<TransactionId> transaction;
    int transmissions = 0;
    juice::Timestamp retransmitAt = 0;
    juice::Timestamp rto = 0;
    bool consentRequest = false; // the transaction is a consent freshness check
};

// RFC 8445 section 6.1.2.3: 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), G the controlling side's priority.
uint64_t pairPriority(uint32_t controllingPriority, uint32_t controlledPriority);

} // namespace quor::ice
