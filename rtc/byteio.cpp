/*
 * Implements ByteReader's checked reads and the free append, write and load helpers, all in
 * network (big-endian) order through two loops in the anonymous namespace. Each ByteReader read
 * checks remaining() first, decodes with readBigEndian, then advances mPos by the width, so a
 * failed read leaves the position where it was. The append functions grow a binary vector, while
 * writeU16/writeU32 overwrite octets in place and, like loadU16/loadU32, do no size check of their
 * own.
 */
#include "rtc/byteio.h"

namespace rtc {

namespace {

// Folds octets most significant first: over 0x01 0x02 0x03 with width 3 the value goes 0x01,
// 0x0102, 0x010203. A width above 8 would shift the first octets out of the 64-bit value.
uint64_t readBigEndian(std::span<const std::byte> data, size_t offset, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i)
        value = (value << 8) | std::to_integer<uint64_t>(data[offset + i]);
    return value;
}

// Emits the low width octets of value, highest first; i-- > 0 visits width-1 down to 0 without
// unsigned wrap-around, so 0x1234 with width 2 appends 0x12 then 0x34.
void appendBigEndian(binary& out, uint64_t value, size_t width) {
    for (size_t i = width; i-- > 0;)
        out.push_back(static_cast<std::byte>((value >> (8 * i)) & 0xFF));
}

} // namespace

bool ByteReader::readU8(uint8_t& value) {
    if (remaining() < 1)
        return false;
    value = static_cast<uint8_t>(readBigEndian(mData, mPos, 1));
    mPos += 1;
    return true;
}

bool ByteReader::readU16(uint16_t& value) {
    if (remaining() < 2)
        return false;
    value = static_cast<uint16_t>(readBigEndian(mData, mPos, 2));
    mPos += 2;
    return true;
}

bool ByteReader::readU24(uint32_t& value) {
    if (remaining() < 3)
        return false;
    value = static_cast<uint32_t>(readBigEndian(mData, mPos, 3));
    mPos += 3;
    return true;
}

bool ByteReader::readU32(uint32_t& value) {
    if (remaining() < 4)
        return false;
    value = static_cast<uint32_t>(readBigEndian(mData, mPos, 4));
    mPos += 4;
    return true;
}

bool ByteReader::readU64(uint64_t& value) {
    if (remaining() < 8)
        return false;
    value = readBigEndian(mData, mPos, 8);
    mPos += 8;
    return true;
}

// The span views the reader's buffer rather than copying it, so it is valid only while that data
// lives.
bool ByteReader::readBytes(size_t count, std::span<const std::byte>& out) {
    if (remaining() < count)
        return false;
    out = mData.subspan(mPos, count);
    mPos += count;
    return true;
}

bool ByteReader::skip(size_t count) {
    if (remaining() < count)
        return false;
    mPos += count;
    return true;
}

void appendU8(binary& out, uint8_t value) {
    out.push_back(static_cast<std::byte>(value));
}
void appendU16(binary& out, uint16_t value) {
    appendBigEndian(out, value, 2);
}
void appendU24(binary& out, uint32_t value) {
    // Only the low 24 bits are kept: 0x12345678 appends 0x34 0x56 0x78.
    appendBigEndian(out, value & 0xFFFFFF, 3);
}
void appendU32(binary& out, uint32_t value) {
    appendBigEndian(out, value, 4);
}
void appendU64(binary& out, uint64_t value) {
    appendBigEndian(out, value, 8);
}
void appendBytes(binary& out, std::span<const std::byte> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

void writeU16(std::span<std::byte> out, size_t offset, uint16_t value) {
    out[offset] = static_cast<std::byte>(value >> 8);
    out[offset + 1] = static_cast<std::byte>(value & 0xFF);
}

// Writes the high half first, so 0x01020304 lands as 01 02 03 04; out must hold four octets from
// offset.
void writeU32(std::span<std::byte> out, size_t offset, uint32_t value) {
    writeU16(out, offset, static_cast<uint16_t>(value >> 16));
    writeU16(out, offset + 2, static_cast<uint16_t>(value & 0xFFFF));
}

// Reads without a size check, so offset + 2 must not exceed data.size().
uint16_t loadU16(std::span<const std::byte> data, size_t offset) {
    return static_cast<uint16_t>(readBigEndian(data, offset, 2));
}

uint32_t loadU32(std::span<const std::byte> data, size_t offset) {
    return static_cast<uint32_t>(readBigEndian(data, offset, 4));
}

} // namespace rtc
