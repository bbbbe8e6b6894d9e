/*
 * Refills a token bucket from the time elapsed since the last call, then spends one token per
 * allowed message.
 */
#include "server/MessageRateLimiter.h"

#include <algorithm>

namespace quor {

MessageRateLimiter::MessageRateLimiter(int perSecond)
    : capacity_(std::max(1, perSecond))
    , tokens_(capacity_) {}

bool MessageRateLimiter::allow(qint64 nowMs) {
    if (lastMs_ >= 0 && nowMs > lastMs_) {
        // Example: capacity 50, 100 ms later adds 5 tokens, never above 50.
        tokens_ = std::min(capacity_, tokens_ + capacity_ * static_cast<double>(nowMs - lastMs_) / 1000.0);
    }
    lastMs_ = std::max(lastMs_, nowMs);
    if (tokens_ < 1.0) {
        return false;
    }
    tokens_ -= 1.0;
    return true;
}

} // namespace quor
