#pragma once

#include <QtGlobal>
#include <optional>

namespace quor {

// Artificial loss on the outgoing media of downstream links, configured by the process environment:
// QUOR_SYNTHETIC_LOSS_PERMILLE (rate, 0 or unset = off, capped at 500), QUOR_SYNTHETIC_LOSS_BURST
// (1 to 64 consecutive drops per burst) and QUOR_SYNTHETIC_LOSS_MODE ("random", any letter case; anything
// else selects bursts). Off by default: then the send chains carry no loss handler at all.
struct SyntheticLossConfig {
    int permille = 0; // 0 to 500; 0 = off
    int burst = 1;    // 1 to 64
    bool random = false;

    bool enabled() const { return permille > 0; }

    // Parses the environment as it is now.
    static SyntheticLossConfig fromEnvironment();
    // The process-wide configuration: the environment as it was at the first call, which is when the
    // first downstream send chain is built. Thread-safe; later changes of the environment are ignored.
    static SyntheticLossConfig processWide();
};

// QUOR_SYNTHETIC_RTT_MS as it is now: a base-10 integer clamped to 0 .. 60 000; nothing when unset or not
// a number. Replaces the measured round-trip time for NACK timing and deadline tuning.
std::optional<qint64> syntheticRttOverrideMs();

// QUOR_SYNTHETIC_NACK_DELAY_MS as it is now: wait before the first NACK of a missing packet, at least 0.
qint64 syntheticFirstNackDelayMs();

} // namespace quor
