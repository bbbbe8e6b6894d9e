// Bounds-checked big-endian reading and writing of network octets. Parsers read into value types
// through ByteReader; nothing is ever cast over a buffer.
#pragma once

#include "rtc/common.h"

#include <span>

namespace rtc {

class ByteReader {
public:
    explicit ByteReader(std::span<const std::byte> data)
        : mData(data) {}

    size_t remaining() const { return mData.size() - mPos; }
    size_t position() const { return mPos; }
    bool atEnd() const { return mPos == mData.size(); }

    // Each read fails (returns false, leaves the position) when too few octets remain.
    bool readU8(uint8_t& value);
    bool readU16(uint16_t& value);
    bool readU24(uint32_t& value);
    bool readU32(uint32_t& value);
    bool readU64(uint64_t& value);
    bool readBytes(size_t count, std::span<const std::byte>& out);
    bool skip(size_t count);

private:
    std::span<const std::byte> mData;
    size_t mPos = 0;
};

void appendU8(binary& out, uint8_t value);
void appendU16(binary& out, uint16_t value);
void appendU24(binary& out, uint32_t value);
void appendU32(binary& out, uint32_t value);
void appendU64(binary& out, uint64_t value);
void appendBytes(binary& out, std::span<const std::byte> bytes);

void writeU16(std::span<std::byte> out, size_t offset, uint16_t value);
void writeU32(std::span<std::byte> out, size_t offset, uint32_t value);
uint16_t loadU16(std::span<const std::byte> data, size_t offset); // caller checked the size
uint32_t loadU32(std::span<const std::byte> data, size_t offset); // caller checked the size

} // namespace rtc
