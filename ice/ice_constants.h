// Protocol numbers of the ICE agent, each with the rule it comes from.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::ice {

// RFC 8445 section 14.2: Ta, the pacing of new checks and gathering transactions (50 ms is the floor the
// RFC allows for a single data stream without congestion control worries).
constexpr int64_t kDefaultTaMs = 50;
// RFC 8445 section 14.3: check RTO of at least 500 ms, doubled on every retransmission.
constexpr int64_t kDefaultCheckRtoMs = 500;
constexpr int64_t kMaxCheckRtoMs = 3000;
// RFC 8489 section 6.2.1: Rc = 7 transmissions before a transaction fails.
constexpr int kMaxTransmissions = 7;
// RFC 7675 section 5.1: consent checks every 5 s on average, randomised between 0.8 and 1.2 times.
constexpr int64_t kDefaultConsentIntervalMs = 5000;
// RFC 7675 section 5.1: consent is lost 30 s after the last response.
constexpr int64_t kDefaultConsentTimeoutMs = 30000;
// No response for this long makes the link Disconnected while consent may still come back.
constexpr int64_t kDefaultDisconnectedTimeoutMs = 10000;
// The controlling side waits this long after the first valid pair for better pairs to succeed before it
// nominates (regular nomination, RFC 8445 section 8.1.1).
constexpr int64_t kDefaultNominationDelayMs = 500;
// RFC 8656 section 9: permissions last 300 s; refreshed well before.
constexpr int64_t kDefaultPermissionRefreshMs = 240000;
// RFC 8656 section 7.1: the client asks for the default 600 s and refreshes a minute before expiry.
constexpr uint32_t kTurnRequestedLifetimeS = 600;
constexpr int64_t kTurnRefreshMarginMs = 60000;
// RFC 8656 section 18.3: REQUESTED-TRANSPORT value for UDP.
constexpr uint8_t kTransportUdp = 17;
// RFC 8445 section 6.1.2.5: check lists are limited; 100 is the suggested maximum.
constexpr std::size_t kMaxPairs = 100;
constexpr std::size_t kMaxRemoteCandidates = 64;
// RFC 8445 section 5.3: at least 24 bits of randomness in the ufrag, 128 bits in the password.
constexpr std::size_t kUfragLength = 8;
constexpr std::size_t kPasswordLength = 24;
// The receive callbacks may fall behind the poll thread by this many datagrams; newer ones are dropped.
constexpr std::size_t kMaxQueuedDatagrams = 4096;

} // namespace quor::ice
