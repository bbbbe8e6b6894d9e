// The check list (RFC 8445 section 6.1.2): candidate pairs in priority order, the triggered-check queue
// and the choices the agent makes from them. Not thread-safe: the agent uses it under its lock.
#pragma once

#include "ice/candidate_pair.h"
#include "ice/ice_config.h"

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace quor::ice {

class CheckList {
public:
    void clear();
    std::size_t size() const { return m_pairs.size(); }
    bool empty() const { return m_pairs.empty(); }
    CandidatePair& operator[](std::size_t index) { return m_pairs[index]; }
    const CandidatePair& operator[](std::size_t index) const { return m_pairs[index]; }

    std::optional<std::size_t> find(std::size_t local, std::size_t remote) const;
    // The existing pair, a new one, or nothing when the list holds kMaxPairs already.
    std::optional<std::size_t> add(std::size_t local, std::size_t remote, uint32_t localPriority,
                                   uint32_t remotePriority, IceRole role);
    // Pair priorities depend on which side controls (RFC 8445 section 6.1.2.3).
    void setRole(IceRole role);
    std::optional<std::size_t> findTransaction(const TransactionId& transaction) const;

    // Queues a triggered check once; first puts it ahead of the others.
    void trigger(std::size_t index, bool first = false);
    bool hasTriggered() const { return !m_triggered.empty(); }
    // The next pair to check: a triggered one, else the highest-priority waiting one.
    std::optional<std::size_t> nextToCheck();

    std::optional<std::size_t> bestSucceeded() const;
    // A pair of higher priority than index may still succeed.
    bool hasBetterPending(std::size_t index) const;
    bool anyNominating() const;
    bool allFailed() const;
    void cancelNominations();

private:
    std::vector<CandidatePair> m_pairs;
    std::deque<std::size_t> m_triggered;
};

} // namespace quor::ice
