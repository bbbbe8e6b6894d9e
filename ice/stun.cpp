/*
 * Encodes and decodes STUN messages with the ICE and TURN attributes. parseStun checks the framing
 * with looksLikeStun, splits the 16-bit type into class and method, then walks the attributes: it
 * checks FINGERPRINT itself, records where MESSAGE-INTEGRITY sits and hands the rest to
 * parseAttribute. verifyStunIntegrity later recomputes the HMAC from that offset once the caller
 * has a key. serializeStun writes the fields that are set in a fixed order, then appends
 * MESSAGE-INTEGRITY for a non-empty key and FINGERPRINT on request, patching the length field
 * before each so that the digest covers the right header.
 */
#include "ice/stun.h"

#include "ice/crc32.h"
#include "quor-libjuice/random.h"

#include <cstring>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quor::ice {
namespace {

using juice::AddrRecord;

// RFC 8489 section 14.7: FINGERPRINT is the CRC-32 XOR-ed with 0x5354554e.
constexpr uint32_t kFingerprintXor = 0x5354554E;
constexpr std::size_t kIntegritySize = 20; // HMAC-SHA1
constexpr uint8_t kFamilyIpv4 = 0x01;
constexpr uint8_t kFamilyIpv6 = 0x02;

// Big-endian cursor over a buffer. Only has() checks bounds, so every read must follow a has()
// call or a size check by the caller.
class Reader {
public:
    Reader(const uint8_t* data, std::size_t size)
        : m_data(data)
        , m_size(size) {}
    bool has(std::size_t n) const { return m_size - m_pos >= n; }
    uint8_t u8() { return m_data[m_pos++]; }
    uint16_t u16() {
        const uint16_t value = static_cast<uint16_t>((m_data[m_pos] << 8) | m_data[m_pos + 1]);
        m_pos += 2;
        return value;
    }
    uint32_t u32() {
        const uint32_t high = u16();
        // high is read in its own statement because two u16() calls in one expression would run in
        // an unspecified order.
        return (high << 16) | u16();
    }
    uint64_t u64() {
        const uint64_t high = u32();
        return (high << 32) | u32();
    }
    const uint8_t* take(std::size_t n) {
        const uint8_t* at = m_data + m_pos;
        m_pos += n;
        return at;
    }
    std::size_t position() const { return m_pos; }

private:
    const uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Big-endian builder for a whole message: the header's length bytes start as zero and setLength
// patches them.
class Writer {
public:
    void u8(uint8_t v) { m_bytes.push_back(v); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void bytes(const void* data, std::size_t size) {
        const auto* p = static_cast<const uint8_t*>(data);
        m_bytes.insert(m_bytes.end(), p, p + size);
    }
    void attribute(uint16_t type, const void* value, std::size_t size) {
        u16(type);
        u16(static_cast<uint16_t>(size));
        bytes(value, size);
        // Padding is based on the whole buffer size, which matches padding the value itself
        // because the 20-byte header and every earlier attribute are already multiples of 4; a
        // value Writer starts at 0, so the same holds there. Example: a 5-byte USERNAME keeps
        // length field 5 and gets 3 zero bytes.
        while (m_bytes.size() % 4 != 0)
            u8(0);
    }
    // Overwrites header bytes 2-3 only, so it must not run before the header has been written.
    void setLength(std::size_t bodyLength) {
        m_bytes[2] = static_cast<uint8_t>(bodyLength >> 8);
        m_bytes[3] = static_cast<uint8_t>(bodyLength);
    }
    std::vector<uint8_t>& data() { return m_bytes; }

private:
    std::vector<uint8_t> m_bytes;
};

// XOR-MAPPED-ADDRESS and its TURN siblings (RFC 8489 section 14.2): the port is XOR-ed with the cookie's
// high half, an IPv4 address with the cookie, an IPv6 address with the cookie and the transaction id.
std::array<uint8_t, 16> xorMask(const TransactionId& id) {
    // Bytes 0-3 are the magic cookie and bytes 4-15 the transaction id; an IPv4 address uses only
    // the first four bytes, the port only the first two.
    std::array<uint8_t, 16> mask{};
    mask[0] = 0x21;
    mask[1] = 0x12;
    mask[2] = 0xA4;
    mask[3] = 0x42;
    std::memcpy(mask.data() + 4, id.data(), id.size());
    return mask;
}

// Decodes an address value: byte 1 is the family, bytes 2-3 the port, then 4 or 16 address bytes.
// A value under 4 bytes, or a family whose size does not match, gives nullopt.
std::optional<AddrRecord> readAddress(const uint8_t* value, std::size_t size, bool xored,
                                      const TransactionId& id) {
    if (size < 4)
        return std::nullopt;
    const uint8_t family = value[1];
    uint16_t port = static_cast<uint16_t>((value[2] << 8) | value[3]);
    const auto mask = xorMask(id);
    if (xored)
        port ^= static_cast<uint16_t>((mask[0] << 8) | mask[1]);
    AddrRecord record;
    if (family == kFamilyIpv4 && size == 8) {
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        // The port stays in host order until here; htons stores it in network order, as sockaddr
        // expects.
        sin.sin_port = htons(port);
        auto* out = reinterpret_cast<uint8_t*>(&sin.sin_addr);
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[static_cast<std::size_t>(i)] : 0));
        return juice::addrFromSockaddr(reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
    }
    if (family == kFamilyIpv6 && size == 20) {
        sockaddr_in6 sin6{};
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        for (int i = 0; i < 16; ++i)
            sin6.sin6_addr.s6_addr[i] =
                static_cast<uint8_t>(value[4 + i] ^ (xored ? mask[static_cast<std::size_t>(i)] : 0));
        return juice::addrFromSockaddr(reinterpret_cast<sockaddr*>(&sin6), sizeof(sin6));
    }
    return std::nullopt;
}

void writeXorAddress(Writer& w, uint16_t type, const AddrRecord& input, const TransactionId& id) {
    AddrRecord record = input;
    juice::addrUnmapV4Mapped(record);
    const auto mask = xorMask(id);
    const uint16_t port = juice::addrGetPort(reinterpret_cast<const sockaddr*>(&record.addr)) ^
                          static_cast<uint16_t>((mask[0] << 8) | mask[1]);
    uint8_t value[20] = {};
    value[2] = static_cast<uint8_t>(port >> 8);
    value[3] = static_cast<uint8_t>(port);
    std::size_t size = 0;
    if (record.addr.ss_family == AF_INET) {
        value[1] = kFamilyIpv4;
        const auto* in =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&record.addr)->sin_addr);
        for (std::size_t i = 0; i < 4; ++i)
            value[4 + i] = in[i] ^ mask[i];
        size = 8;
    } else if (record.addr.ss_family == AF_INET6) {
        value[1] = kFamilyIpv6;
        const uint8_t* in = reinterpret_cast<const sockaddr_in6*>(&record.addr)->sin6_addr.s6_addr;
        for (std::size_t i = 0; i < 16; ++i)
            value[4 + i] = in[i] ^ mask[i];
        size = 20;
    } else {
        return;
    }
    w.attribute(type, value, size);
}

// The buffer starts at the largest digest size OpenSSL can produce and is trimmed to the length
// HMAC reports, 20 bytes for SHA-1.
std::vector<uint8_t> hmacSha1(const std::vector<uint8_t>& key, const uint8_t* data, std::size_t size) {
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int outLength = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data, size, out.data(), &outLength);
    out.resize(outLength);
    return out;
}

// Stores one attribute in m. A false return makes parseStun reject the whole message, which
// discards m along with anything already stored in it.
bool parseAttribute(uint16_t type, const uint8_t* value, std::size_t size, StunMessage& m) {
    Reader r(value, size);
    switch (type) {
    case stun_attr::Username:
        m.username.assign(reinterpret_cast<const char*>(value), size);
        // The limits are byte counts of the raw value, the maximum lengths RFC 8489 sets for
        // USERNAME, REALM and NONCE.
        return size <= 513;
    case stun_attr::Realm:
        m.realm.assign(reinterpret_cast<const char*>(value), size);
        return size <= 763;
    case stun_attr::Nonce:
        m.nonce.assign(reinterpret_cast<const char*>(value), size);
        return size <= 763;
    case stun_attr::Software:
        m.software.assign(reinterpret_cast<const char*>(value), size);
        return true;
    case stun_attr::MappedAddress:
        // A plain MAPPED-ADDRESS is kept only while nothing is stored yet, and XOR-MAPPED-ADDRESS
        // always overwrites, so the XOR form wins whichever order the two arrive in.
        if (!m.mappedAddress)
            m.mappedAddress = readAddress(value, size, false, m.transactionId);
        return true;
    case stun_attr::XorMappedAddress:
        m.mappedAddress = readAddress(value, size, true, m.transactionId);
        return m.mappedAddress.has_value();
    case stun_attr::XorRelayedAddress:
        m.relayedAddress = readAddress(value, size, true, m.transactionId);
        return m.relayedAddress.has_value();
    case stun_attr::XorPeerAddress:
        m.peerAddress = readAddress(value, size, true, m.transactionId);
        return m.peerAddress.has_value();
    case stun_attr::Priority:
        if (size != 4)
            return false;
        m.priority = r.u32();
        return true;
    case stun_attr::UseCandidate:
        m.useCandidate = true;
        return size == 0;
    case stun_attr::IceControlling:
    case stun_attr::IceControlled:
        if (size != 8)
            return false;
        (type == stun_attr::IceControlling ? m.iceControlling : m.iceControlled) = r.u64();
        return true;
    case stun_attr::Lifetime:
        if (size != 4)
            return false;
        m.lifetime = r.u32();
        return true;
    case stun_attr::RequestedTransport:
        if (size != 4)
            return false;
        // Only the first byte holds the protocol number; the other three are reserved and ignored.
        m.requestedTransport = r.u8();
        return true;
    case stun_attr::ChannelNumber:
        if (size != 4)
            return false;
        m.channelNumber = r.u16();
        return true;
    case stun_attr::Data:
        m.data.emplace(value, value + size);
        return true;
    case stun_attr::ErrorCode: {
        if (size < 4)
            return false;
        r.u16();
        // The low three bits of byte 2 give the class and byte 3 gives the number, so class 4 with
        // number 1 gives errorCode 401. A class outside 3-6 or a number over 99 rejects the
        // message.
        const int errorClass = r.u8() & 0x07;
        const int number = r.u8();
        if (errorClass < 3 || errorClass > 6 || number > 99)
            return false;
        m.errorCode = errorClass * 100 + number;
        m.errorReason.assign(reinterpret_cast<const char*>(value + 4), size - 4);
        return true;
    }
    case stun_attr::UnknownAttributes:
        // Each entry is a 16-bit type, so an odd size is rejected; the has(2) loop then reads
        // size/2 entries.
        if (size % 2 != 0)
            return false;
        while (r.has(2))
            m.unknownAttributes.push_back(r.u16());
        return true;
    default:
        // RFC 8489 section 14: 0x0000-0x7FFF are comprehension-required.
        if (type < 0x8000)
            m.unknownRequired.push_back(type);
        return true;
    }
}

} // namespace

// Cheap framing check: the datagram holds at least a header, the top two bits of the first byte
// are zero, the magic cookie is present, and the length field is a multiple of 4 and matches the
// datagram exactly, so trailing bytes or a short read fail.
bool looksLikeStun(const uint8_t* data, std::size_t size) {
    if (size < kStunHeaderSize || (data[0] & 0xC0) != 0)
        return false;
    const std::size_t length = static_cast<std::size_t>((data[2] << 8) | data[3]);
    const uint32_t cookie = (static_cast<uint32_t>(data[4]) << 24) | (static_cast<uint32_t>(data[5]) << 16) |
                            (static_cast<uint32_t>(data[6]) << 8) | data[7];
    return cookie == kStunMagicCookie && length % 4 == 0 && kStunHeaderSize + length == size;
}

std::optional<StunMessage> parseStun(const uint8_t* data, std::size_t size) {
    if (!looksLikeStun(data, size))
        return std::nullopt;
    Reader r(data, size);
    const uint16_t type = r.u16();
    r.u16();
    r.u32();
    StunMessage m;
    // The class bits sit at bits 4 and 8, with the method bits split around them. For type 0x0101
    // the class mask gives 0x0100 and the method 0x0001.
    m.messageClass = static_cast<StunClass>(type & 0x0110);
    m.method = static_cast<StunMethod>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
    std::memcpy(m.transactionId.data(), r.take(12), 12);

    while (r.has(4)) {
        const std::size_t attributeStart = r.position();
        const uint16_t attrType = r.u16();
        const std::size_t attrSize = r.u16();
        // Values are padded to 4 bytes while the length field holds the unpadded size; attrSize 5
        // gives padded 8.
        const std::size_t padded = (attrSize + 3) & ~std::size_t{3};
        if (!r.has(padded))
            return std::nullopt;
        const uint8_t* value = r.take(padded);
        if (m.hasFingerprint)
            return std::nullopt; // FINGERPRINT must be the last attribute
        if (attrType == stun_attr::Fingerprint) {
            if (attrSize != 4)
                return std::nullopt;
            const uint32_t received = (static_cast<uint32_t>(value[0]) << 24) |
                                      (static_cast<uint32_t>(value[1]) << 16) |
                                      (static_cast<uint32_t>(value[2]) << 8) | value[3];
            // The CRC covers every byte before this attribute, including the header's length field
            // as received, which already counts the fingerprint because looksLikeStun matched it
            // to the full datagram.
            if ((crc32(data, attributeStart) ^ kFingerprintXor) != received)
                return std::nullopt;
            m.hasFingerprint = true;
            continue;
        }
        if (m.hasIntegrity)
            continue; // RFC 8489 section 14.5: attributes after MESSAGE-INTEGRITY are ignored
        // Only the position is recorded here; the HMAC needs a key the parser lacks, so
        // verifyStunIntegrity checks it later.
        if (attrType == stun_attr::MessageIntegrity) {
            if (attrSize != kIntegritySize)
                return std::nullopt;
            m.hasIntegrity = true;
            m.integrityOffset = attributeStart;
            continue;
        }
        if (!parseAttribute(attrType, value, attrSize, m))
            return std::nullopt;
    }
    return m;
}

bool verifyStunIntegrity(const uint8_t* data, std::size_t size, const StunMessage& parsed,
                         const std::vector<uint8_t>& key) {
    // The bound check keeps the whole 24-byte attribute inside data before its HMAC bytes are
    // read.
    if (!parsed.hasIntegrity || parsed.integrityOffset + 4 + kIntegritySize > size)
        return false;
    // The HMAC covers the message up to MESSAGE-INTEGRITY, with a length field that ends right after it.
    std::vector<uint8_t> covered(data, data + parsed.integrityOffset);
    // Example: MESSAGE-INTEGRITY at offset 32 gives length 32 + 24 - 20 = 36, the value a sender
    // wrote before it appended FINGERPRINT.
    const std::size_t length = parsed.integrityOffset + 4 + kIntegritySize - kStunHeaderSize;
    covered[2] = static_cast<uint8_t>(length >> 8);
    covered[3] = static_cast<uint8_t>(length);
    const std::vector<uint8_t> expected = hmacSha1(key, covered.data(), covered.size());
    // CRYPTO_memcmp takes the same time whatever the bytes, and a digest of any other size,
    // including an empty one, fails.
    return expected.size() == kIntegritySize &&
           CRYPTO_memcmp(expected.data(), data + parsed.integrityOffset + 4, kIntegritySize) == 0;
}

std::vector<uint8_t> serializeStun(const StunMessage& m, const std::vector<uint8_t>& key, bool fingerprint) {
    Writer w;
    const auto method = static_cast<uint16_t>(m.method);
    // Reverses the split in parseStun: method bits 0-3 stay, bits 4-6 move up one and bits 7-11 up
    // two, leaving bits 4 and 8 for the class.
    const uint16_t type =
        static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                              static_cast<uint16_t>(m.messageClass));
    w.u16(type);
    w.u16(0);
    w.u32(kStunMagicCookie);
    w.bytes(m.transactionId.data(), m.transactionId.size());

    if (!m.username.empty())
        w.attribute(stun_attr::Username, m.username.data(), m.username.size());
    if (!m.realm.empty())
        w.attribute(stun_attr::Realm, m.realm.data(), m.realm.size());
    if (!m.nonce.empty())
        w.attribute(stun_attr::Nonce, m.nonce.data(), m.nonce.size());
    if (m.errorCode != 0) {
        Writer value;
        value.u16(0);
        value.u8(static_cast<uint8_t>(m.errorCode / 100));
        value.u8(static_cast<uint8_t>(m.errorCode % 100));
        value.bytes(m.errorReason.data(), m.errorReason.size());
        w.attribute(stun_attr::ErrorCode, value.data().data(), value.data().size());
    }
    if (!m.unknownAttributes.empty()) {
        Writer value;
        for (const uint16_t attr : m.unknownAttributes)
            value.u16(attr);
        w.attribute(stun_attr::UnknownAttributes, value.data().data(), value.data().size());
    }
    // Addresses are always written in XOR form, whatever form they were parsed from.
    if (m.mappedAddress)
        writeXorAddress(w, stun_attr::XorMappedAddress, *m.mappedAddress, m.transactionId);
    if (m.relayedAddress)
        writeXorAddress(w, stun_attr::XorRelayedAddress, *m.relayedAddress, m.transactionId);
    if (m.peerAddress)
        writeXorAddress(w, stun_attr::XorPeerAddress, *m.peerAddress, m.transactionId);
    if (m.requestedTransport) {
        const uint8_t value[4] = {*m.requestedTransport, 0, 0, 0};
        w.attribute(stun_attr::RequestedTransport, value, sizeof(value));
    }
    if (m.channelNumber) {
        const uint8_t value[4] = {static_cast<uint8_t>(*m.channelNumber >> 8),
                                  static_cast<uint8_t>(*m.channelNumber), 0, 0};
        w.attribute(stun_attr::ChannelNumber, value, sizeof(value));
    }
    if (m.lifetime) {
        Writer value;
        value.u32(*m.lifetime);
        w.attribute(stun_attr::Lifetime, value.data().data(), 4);
    }
    if (m.data)
        w.attribute(stun_attr::Data, m.data->data(), m.data->size());
    if (m.priority) {
        Writer value;
        value.u32(*m.priority);
        w.attribute(stun_attr::Priority, value.data().data(), 4);
    }
    if (m.useCandidate)
        w.attribute(stun_attr::UseCandidate, nullptr, 0);
    // When both roles are set, only ICE-CONTROLLING is written, carrying the controlling value.
    if (m.iceControlling || m.iceControlled) {
        Writer value;
        value.u64(m.iceControlling ? *m.iceControlling : *m.iceControlled);
        w.attribute(m.iceControlling ? stun_attr::IceControlling : stun_attr::IceControlled,
                    value.data().data(), 8);
    }
    if (!m.software.empty())
        w.attribute(stun_attr::Software, m.software.data(), m.software.size());

    // The length is first set as if the 24-byte attribute were already present, because the HMAC
    // covers the header. Example: 32 bytes written give length 32 + 24 - 20 = 36.
    if (!key.empty()) {
        w.setLength(w.data().size() + 4 + kIntegritySize - kStunHeaderSize);
        const std::vector<uint8_t> mac = hmacSha1(key, w.data().data(), w.data().size());
        w.attribute(stun_attr::MessageIntegrity, mac.data(), mac.size());
    }
    if (fingerprint) {
        // FINGERPRINT's 8 bytes are counted the same way before the CRC is taken; continuing the
        // example, 56 bytes give length 56 + 8 - 20 = 44.
        w.setLength(w.data().size() + 8 - kStunHeaderSize);
        Writer value;
        value.u32(crc32(w.data().data(), w.data().size()) ^ kFingerprintXor);
        w.attribute(stun_attr::Fingerprint, value.data().data(), 4);
    }
    w.setLength(w.data().size() - kStunHeaderSize);
    return std::move(w.data());
}

std::vector<uint8_t> shortTermKey(const std::string& password) {
    return {password.begin(), password.end()};
}

std::vector<uint8_t> longTermKey(const std::string& username, const std::string& realm,
                                 const std::string& password) {
    // MD5 of the colon-joined username, realm and password; the buffer is trimmed to the 16 bytes
    // MD5 returns.
    const std::string input = username + ":" + realm + ":" + password;
    std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int outLength = 0;
    EVP_Digest(input.data(), input.size(), out.data(), &outLength, EVP_md5(), nullptr);
    out.resize(outLength);
    return out;
}

TransactionId newTransactionId() {
    TransactionId id{};
    juice::randomBytes(id.data(), id.size());
    return id;
}

} // namespace quor::ice
