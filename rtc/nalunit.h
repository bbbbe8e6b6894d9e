// H.264 NAL unit framing in a byte stream: Annex-B start codes or 4-octet length prefixes.
#pragma once

#include "rtc/common.h"

#include <span>

namespace rtc {

enum class NalUnitSeparator {
    Length,             // each NAL unit preceded by its size as a 32-bit big-endian number
    LongStartSequence,  // 00 00 00 01
    ShortStartSequence, // 00 00 01
    StartSequence,      // either start code
};

// The NAL units of an access unit, without their separators. With start codes, zero octets before
// the next start code are trailing_zero_8bits (H.264 B.1) and are not part of the unit; octets
// before the first start code are not a NAL unit. A length prefix that runs past the end stops the
// split. Empty units are skipped.
std::vector<std::span<const std::byte>> splitNalUnits(std::span<const std::byte> data,
                                                      NalUnitSeparator separator);

// H.264 7.4.1: nal_unit_type is the low five bits of the first octet.
constexpr uint8_t nalUnitType(std::byte header) {
    return std::to_integer<uint8_t>(header) & 0x1F;
}

} // namespace rtc
