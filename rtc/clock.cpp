/*
 * Converts wall-clock time to 64-bit NTP timestamps and steady-clock delays to the 1/65536-second
 * units used in RTCP reports.
 */
#include "rtc/clock.h"

namespace rtc {

namespace {
// Seconds from 1900-01-01 (NTP era 0) to 1970-01-01 (the Unix epoch).
constexpr uint64_t kNtpUnixOffsetSeconds = 2208988800ULL;
} // namespace

// Splits the time since the Unix epoch into whole seconds and leftover nanoseconds. The
// nanoseconds become a 32-bit binary fraction, so 500,000,000 ns gives 2^31. Adding the
// 1900-to-1970 offset moves the seconds into the NTP era.
uint64_t ntpTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<nanoseconds>(time.time_since_epoch());
    const uint64_t seconds = static_cast<uint64_t>(duration_cast<std::chrono::seconds>(sinceEpoch).count());
    const uint64_t nanos = static_cast<uint64_t>((sinceEpoch - std::chrono::seconds(seconds)).count());
    const uint64_t fraction = (nanos << 32) / 1'000'000'000ULL;
    return ((seconds + kNtpUnixOffsetSeconds) << 32) | fraction;
}

uint64_t ntpNow() {
    return ntpTimestamp(std::chrono::system_clock::now());
}

// Zero or negative delays give 0. Otherwise microseconds are scaled by 65536 / 1,000,000, so 1.5 s
// gives 98304, and results above UINT32_MAX are clamped to it.
uint32_t toDlsrUnits(steady_clock::duration delay) {
    using namespace std::chrono;
    if (delay.count() <= 0)
        return 0;
    const uint64_t micros = static_cast<uint64_t>(duration_cast<microseconds>(delay).count());
    const uint64_t units = micros * 65536 / 1'000'000;
    return units > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(units);
}

} // namespace rtc
