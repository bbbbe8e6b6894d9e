// Clocks: the steady clock every timer and interval of the library uses, and the wall clock in the
// NTP format RTCP sender reports carry.
#pragma once

#include <chrono>
#include <cstdint>

namespace rtc {

using steady_clock = std::chrono::steady_clock;

// RFC 3550 4: "NTP timestamp ... 64-bit unsigned fixed-point number with the integer part in the
// first 32 bits", counted from 1900-01-01.
uint64_t ntpTimestamp(std::chrono::system_clock::time_point time);
uint64_t ntpNow();

// The middle 32 bits of an NTP timestamp (the LSR field of a report block, RFC 3550 6.4.1).
constexpr uint32_t ntpMiddle32(uint64_t ntp) {
    return static_cast<uint32_t>(ntp >> 16);
}

// A steady-clock duration in the 1/65536-second units of the DLSR field.
uint32_t toDlsrUnits(steady_clock::duration delay);

} // namespace rtc
