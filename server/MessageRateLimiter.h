#pragma once

#include <QtGlobal>

namespace quor {

// Token bucket per connection: a client may send `perSecond` messages in a burst and then `perSecond`
// every second. A well-behaved node sends a few dozen messages while it probes its candidates; a
// client that floods the server runs dry and is cut off.
class MessageRateLimiter {
public:
    explicit MessageRateLimiter(int perSecond);

    // Takes one token at `nowMs` (any monotonic clock); false when the bucket is empty.
    bool allow(qint64 nowMs);

private:
    double capacity_;
    double tokens_;
    qint64 lastMs_ = -1;
};

} // namespace quor
