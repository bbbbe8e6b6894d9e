/*
 * Turns raw media into inputs for the tests. An Annex B H.264 stream is cut into access units
 * rewritten with four-octet start codes, and Ogg pages are unpacked into Opus packets with the two
 * header packets removed. UDP datagrams are wrapped in a pcap capture of IPv4 loopback packets.
 * Each helper works over a whole buffer in memory and returns new buffers, using splitNalUnits to
 * find NAL units and the byteio append and read helpers for big-endian fields.
 */
#include "support/mediafiles.h"

#include "rtc/byteio.h"
#include "rtc/nalunit.h"

namespace rtc::test {

namespace {
// Types 1 and 5 are coded slices, non-IDR and IDR.
bool isSlice(uint8_t type) {
    return type == 1 || type == 5;
}
} // namespace

// A unit closes when an access unit delimiter (9), SEI (6), SPS (7), PPS (8) or the first slice of
// a picture arrives after it already holds a slice. Parameter sets therefore gather with the slice
// that follows them.
std::vector<binary> splitAccessUnits(const binary& stream) {
    std::vector<binary> units;
    binary current;
    bool currentHasSlice = false;
    for (auto nal : splitNalUnits(stream, NalUnitSeparator::StartSequence)) {
        const uint8_t type = nalUnitType(nal[0]);
        // first_mb_in_slice is ue(v); its value is 0 exactly when the first bit is 1.
        const bool firstSlice = isSlice(type) && nal.size() > 1 && (std::to_integer<uint8_t>(nal[1]) & 0x80);
        const bool opensUnit = (type == 9 || type == 6 || type == 7 || type == 8) || firstSlice;
        if (opensUnit && currentHasSlice) {
            units.push_back(std::move(current));
            current.clear();
            currentHasSlice = false;
        }
        // Every NAL unit is written with the four-octet start code, whatever its source used.
        appendU32(current, 1);
        current.insert(current.end(), nal.begin(), nal.end());
        currentHasSlice = currentHasSlice || isSlice(type);
    }
    // The last unit is kept even if it holds no slice.
    if (!current.empty())
        units.push_back(std::move(current));
    return units;
}

binary withLongStartCodes(const binary& accessUnit) {
    binary out;
    for (auto nal : splitNalUnits(accessUnit, NalUnitSeparator::StartSequence)) {
        appendU32(out, 1);
        out.insert(out.end(), nal.begin(), nal.end());
    }
    return out;
}

// An access unit is a key frame when any NAL unit in it is an IDR slice.
bool isKeyFrame(const binary& accessUnit) {
    for (auto nal : splitNalUnits(accessUnit, NalUnitSeparator::StartSequence))
        if (nalUnitType(nal[0]) == 5)
            return true;
    return false;
}

// Reads pages back to back and stops at the first that does not begin with "OggS". A lacing value
// of 255 continues the packet into the next segment, even across pages, and a smaller value ends
// it. So 255, 255, 10 make one packet of 520 octets.
std::vector<binary> readOggOpusPackets(const binary& file) {
    std::vector<binary> packets;
    binary current;
    ByteReader reader(file);
    std::span<const std::byte> capture;
    while (reader.readBytes(4, capture)) {
        if (toText(binary(capture.begin(), capture.end())) != "OggS")
            break;
        // version, header type, granule (8), serial, sequence, checksum: 22 octets, then the segments.
        uint8_t segments = 0;
        if (!reader.skip(22) || !reader.readU8(segments))
            break;
        std::vector<uint8_t> lacing(segments);
        for (auto& l : lacing)
            reader.readU8(l);
        for (uint8_t l : lacing) {
            std::span<const std::byte> data;
            if (!reader.readBytes(l, data))
                return packets;
            current.insert(current.end(), data.begin(), data.end());
            if (l < 255) {
                packets.push_back(std::move(current));
                current.clear();
            }
        }
    }
    if (packets.size() >= 2)
        packets.erase(packets.begin(), packets.begin() + 2); // OpusHead, OpusTags
    return packets;
}

binary pcapOfUdp(const std::vector<binary>& datagrams, uint16_t srcPort, uint16_t dstPort) {
    binary out;
    // Global header in big-endian byte order (magic a1b2c3d4), version 2.4, link type 101 (raw IP).
    appendU32(out, 0xA1B2C3D4);
    appendU16(out, 2);
    appendU16(out, 4);
    appendU32(out, 0);
    appendU32(out, 0);
    appendU32(out, 65535);
    appendU32(out, 101);
    uint32_t second = 1;
    for (const auto& payload : datagrams) {
        // A 100-octet payload gives a UDP length of 108 and an IP total length of 128.
        const auto udpLength = static_cast<uint16_t>(8 + payload.size());
        const auto ipLength = static_cast<uint16_t>(20 + udpLength);
        binary ip;
        appendU8(ip, 0x45);
        appendU8(ip, 0);
        appendU16(ip, ipLength);
        appendU32(ip, 0);
        appendU8(ip, 64);
        appendU8(ip, 17);
        appendU16(ip, 0);
        appendU32(ip, 0x7F000001);
        appendU32(ip, 0x7F000001);
        // One's complement sum of the ten 16-bit header words, taken while the checksum is still
        // zero. Carries fold back into the low 16 bits, and the complement is stored at offset 10.
        uint32_t sum = 0;
        for (size_t i = 0; i < 20; i += 2)
            sum += (std::to_integer<uint32_t>(ip[i]) << 8) | std::to_integer<uint32_t>(ip[i + 1]);
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        writeU16(ip, 10, static_cast<uint16_t>(~sum));
        appendU16(ip, srcPort);
        appendU16(ip, dstPort);
        appendU16(ip, udpLength);
        appendU16(ip, 0); // no UDP checksum
        ip.insert(ip.end(), payload.begin(), payload.end());
        appendU32(out, second++);
        appendU32(out, 0);
        // Captured and original lengths are equal, so no record is truncated.
        appendU32(out, static_cast<uint32_t>(ip.size()));
        appendU32(out, static_cast<uint32_t>(ip.size()));
        out.insert(out.end(), ip.begin(), ip.end());
    }
    return out;
}

binary fromString(const std::string& text) {
    return toBinary(text);
}
std::string toText(const binary& data) {
    return toString(data);
}

} // namespace rtc::test
