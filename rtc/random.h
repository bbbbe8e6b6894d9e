// Cryptographically strong random numbers (OpenSSL's RAND_bytes), for SSRCs, start sequence numbers
// and timestamps, ICE credentials and anything else a peer must not be able to predict.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace rtc {

// Fills the buffer; throws std::runtime_error when the generator cannot deliver.
void randomBytes(std::span<std::byte> out);
uint16_t random16();
uint32_t random32();
uint64_t random64();

} // namespace rtc
