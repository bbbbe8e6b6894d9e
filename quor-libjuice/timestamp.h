// The ICE library's clock: monotonic milliseconds, the unit of every agent timer.
#pragma once

#include <chrono>
#include <cstdint>

namespace quor::juice {

using Timestamp = int64_t;

inline Timestamp currentTimestamp() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace quor::juice
