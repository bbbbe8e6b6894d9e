/*
 * Reads the synthetic loss, round-trip and NACK delay settings from the process environment and
 * clamps each into its range; only the loss settings are cached, the other two are read again on
 * every call.
 */
#include "transport/SyntheticLossConfig.h"

#include <QByteArray>
#include <QString>
#include <algorithm>

namespace quor {

namespace {

constexpr int kMaxPermille = 500; // above this, bursts could merge and the rate would stop being a rate
constexpr int kMaxBurst = 64;
constexpr qint64 kMaxRttOverrideMs = 60'000;

} // namespace

SyntheticLossConfig SyntheticLossConfig::fromEnvironment() {
    SyntheticLossConfig config;
    const int permille = qEnvironmentVariableIntValue("QUOR_SYNTHETIC_LOSS_PERMILLE");
    // Unset, non-numeric and negative rates all land here, leaving loss off with the defaults.
    if (permille <= 0) {
        return config;
    }
    config.permille = std::min(permille, kMaxPermille);
    // An unset burst reads as 0 and becomes 1; 100 becomes 64.
    config.burst = std::clamp(qEnvironmentVariableIntValue("QUOR_SYNTHETIC_LOSS_BURST"), 1, kMaxBurst);
    config.random = qEnvironmentVariable("QUOR_SYNTHETIC_LOSS_MODE")
                        .compare(QLatin1String("random"), Qt::CaseInsensitive) == 0;
    return config;
}

SyntheticLossConfig SyntheticLossConfig::processWide() {
    static const SyntheticLossConfig config = fromEnvironment();
    return config;
}

std::optional<qint64> syntheticRttOverrideMs() {
    if (!qEnvironmentVariableIsSet("QUOR_SYNTHETIC_RTT_MS")) {
        return std::nullopt;
    }
    bool ok = false;
    const qint64 value = qgetenv("QUOR_SYNTHETIC_RTT_MS").toLongLong(&ok, 10);
    if (!ok) {
        return std::nullopt;
    }
    // For example -5 gives 0 and 90000 gives 60 000.
    return std::clamp<qint64>(value, 0, kMaxRttOverrideMs);
}

qint64 syntheticFirstNackDelayMs() {
    return std::max(0, qEnvironmentVariableIntValue("QUOR_SYNTHETIC_NACK_DELAY_MS"));
}

} // namespace quor
