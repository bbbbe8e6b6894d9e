/*
 * Computes a pair's priority from both candidates' priorities. The smaller one dominates, and an
 * extra one is added when the controlling side's priority is higher.
 */
#include "ice/candidate_pair.h"

#include <algorithm>

namespace quor::ice {

uint64_t pairPriority(uint32_t controllingPriority, uint32_t controlledPriority) {
    const uint64_t g = controllingPriority;
    const uint64_t d = controlledPriority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

} // namespace quor::ice
