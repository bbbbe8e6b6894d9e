// Randomness for the ICE library (port choice, transaction ids, credentials, tie-breakers), taken from
// OpenSSL's generator so that values an attacker could guess never come from a plain PRNG.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::juice {

void randomBytes(void* out, std::size_t size);
uint32_t random32();
uint64_t random64();

} // namespace quor::juice
