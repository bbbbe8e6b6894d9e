// CRC-32 (ISO 3309 / ITU-T V.42, the polynomial of Ethernet), as STUN's FINGERPRINT uses it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::ice {

uint32_t crc32(const uint8_t* data, std::size_t size);

} // namespace quor::ice
