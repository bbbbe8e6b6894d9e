/*
 * Keeps the candidate pairs in a vector addressed by index, which callers store, together with a
 * queue of triggered indices. add ignores duplicates, enforces kMaxPairs and derives priority from
 * the role. setRole recomputes every priority after a role switch. nextToCheck serves triggered
 * pairs first, then the best waiting pair. bestSucceeded, hasBetterPending, anyNominating and
 * allFailed answer the questions needed for nomination and state. These methods only append pairs
 * or clear them all together, so stored indices stay valid until clear.
 */
#include "ice/checklist.h"

#include "quor-libjuice/log.h"

#include <algorithm>

namespace quor::ice {
namespace {

// The formula takes the controlling side's priority first. The controlled agent swaps its
// arguments, so both peers compute the same priority for the same pair.
uint64_t priorityFor(uint32_t localPriority, uint32_t remotePriority, IceRole role) {
    return role == IceRole::Controlling ? pairPriority(localPriority, remotePriority)
                                        : pairPriority(remotePriority, localPriority);
}

} // namespace

void CheckList::clear() {
    m_pairs.clear();
    m_triggered.clear();
}

std::optional<std::size_t> CheckList::find(std::size_t local, std::size_t remote) const {
    for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        if (m_pairs[i].local == local && m_pairs[i].remote == remote)
            return i;
    }
    return std::nullopt;
}

std::optional<std::size_t> CheckList::add(std::size_t local, std::size_t remote, uint32_t localPriority,
                                          uint32_t remotePriority, IceRole role) {
    // A duplicate returns the existing index and leaves its stored priorities unchanged.
    if (const auto existing = find(local, remote))
        return existing;
    if (m_pairs.size() >= kMaxPairs) {
        JLOG_WARN("Check list is full, candidate pair dropped");
        return std::nullopt;
    }
    CandidatePair pair;
    pair.local = local;
    pair.remote = remote;
    pair.localPriority = localPriority;
    pair.remotePriority = remotePriority;
    pair.priority = priorityFor(localPriority, remotePriority, role);
    m_pairs.push_back(pair);
    return m_pairs.size() - 1;
}

void CheckList::setRole(IceRole role) {
    for (CandidatePair& pair : m_pairs)
        pair.priority = priorityFor(pair.localPriority, pair.remotePriority, role);
}

std::optional<std::size_t> CheckList::findTransaction(const TransactionId& transaction) const {
    for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        if (m_pairs[i].transaction == transaction)
            return i;
    }
    return std::nullopt;
}

// The queue never holds an index twice. With queue [3,5], trigger(5,true) gives [5,3], while
// trigger(5,false) leaves it unchanged.
void CheckList::trigger(std::size_t index, bool first) {
    const auto queued = std::find(m_triggered.begin(), m_triggered.end(), index);
    if (queued != m_triggered.end()) {
        if (!first)
            return;
        m_triggered.erase(queued);
    }
    if (first)
        m_triggered.push_front(index);
    else
        m_triggered.push_back(index);
}

std::optional<std::size_t> CheckList::nextToCheck() {
    while (!m_triggered.empty()) {
        const std::size_t index = m_triggered.front();
        m_triggered.pop_front();
        const CandidatePair& pair = m_pairs[index];
        // Triggered entries are removed even when skipped. A pair with a transaction in flight is
        // dropped, and so is one that already succeeded, unless it is nominating and needs a check
        // carrying USE-CANDIDATE.
        if (!pair.transaction && (pair.state != PairState::Succeeded || pair.nominating))
            return index;
    }
    // Frozen pairs are never chosen here. Among waiting pairs with no transaction, the highest
    // priority wins, and on a tie the lower index is kept.
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        if (m_pairs[i].state == PairState::Waiting && !m_pairs[i].transaction &&
            (!next || m_pairs[i].priority > m_pairs[*next].priority))
            next = i;
    }
    return next;
}

std::optional<std::size_t> CheckList::bestSucceeded() const {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < m_pairs.size(); ++i) {
        if (m_pairs[i].state == PairState::Succeeded &&
            (!best || m_pairs[i].priority > m_pairs[*best].priority))
            best = i;
    }
    return best;
}

bool CheckList::hasBetterPending(std::size_t index) const {
    return std::any_of(m_pairs.begin(), m_pairs.end(), [&](const CandidatePair& p) {
        // Frozen pairs count as pending too, so an unfrozen higher-priority pair is not needed to
        // hold off nomination.
        return p.priority > m_pairs[index].priority &&
               (p.state == PairState::Waiting || p.state == PairState::InProgress ||
                p.state == PairState::Frozen);
    });
}

bool CheckList::anyNominating() const {
    return std::any_of(m_pairs.begin(), m_pairs.end(), [](const CandidatePair& p) { return p.nominating; });
}

bool CheckList::allFailed() const {
    // std::all_of is true on an empty range, so a list with no pairs reports all failed.
    return std::all_of(m_pairs.begin(), m_pairs.end(),
                       [](const CandidatePair& p) { return p.state == PairState::Failed; });
}

void CheckList::cancelNominations() {
    for (CandidatePair& pair : m_pairs)
        pair.nominating = false;
}

} // namespace quor::ice
