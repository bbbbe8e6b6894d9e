/*
 * Converts H.264 parameter sets and access units from length-prefixed units or an AVC decoder
 * configuration record into Annex-B, always writing four-byte start codes. A private helper
 * recognises three- and four-byte start codes, and every public function walks its input with it
 * or with explicit bounds checks. A zero or overrunning length empties the whole result.
 * sequenceHeaderToAnnexB picks the path: Annex-B input passes through unchanged, a configuration
 * record is parsed field by field, and anything else is read as length-prefixed units.
 */
#include "media/H264ByteStream.h"

#include <cstdint>

namespace quor {

namespace {

constexpr char kStartCode[] = {0, 0, 0, 1};
constexpr int kNalTypeSps = 7;
constexpr int kNalTypePps = 8;

std::uint8_t byteAt(const QByteArray& bytes, qsizetype i) {
    return static_cast<std::uint8_t>(bytes.at(i));
}

quint32 readBigEndian32(const QByteArray& bytes, qsizetype offset) {
    return (quint32(byteAt(bytes, offset)) << 24) | (quint32(byteAt(bytes, offset + 1)) << 16) |
           (quint32(byteAt(bytes, offset + 2)) << 8) | quint32(byteAt(bytes, offset + 3));
}

// Reads `count` entries of a 2-byte length and a payload from `offset`, appending each behind a start
// code. False on a zero length or an entry that runs past the end.
bool appendConfigEntries(const QByteArray& blob, qsizetype& offset, int count, QByteArray& out) {
    for (int n = 0; n < count; ++n) {
        if (offset + 2 > blob.size()) {
            return false;
        }
        // Two-byte big-endian length: bytes 00 1A give a 26-byte payload.
        const qsizetype length = (qsizetype(byteAt(blob, offset)) << 8) | byteAt(blob, offset + 1);
        offset += 2;
        // A zero length is refused, so an empty NAL unit never gets a start code of its own.
        if (length == 0 || offset + length > blob.size()) {
            return false;
        }
        out.append(kStartCode, sizeof kStartCode);
        out.append(blob.constData() + offset, length);
        offset += length;
    }
    return true;
}

// Position of the NAL header that follows the start code at `i`, or -1 when no start code begins there.
qsizetype nalHeaderAt(const QByteArray& bytes, qsizetype i) {
    if (i + 3 > bytes.size() || byteAt(bytes, i) != 0 || byteAt(bytes, i + 1) != 0) {
        return -1;
    }
    // The three-byte form is checked first: 00 00 01 at i gives a header at i + 3, while 00 00 00
    // 01 gives i + 4.
    if (byteAt(bytes, i + 2) == 1) {
        return i + 3;
    }
    if (i + 4 <= bytes.size() && byteAt(bytes, i + 2) == 0 && byteAt(bytes, i + 3) == 1) {
        return i + 4;
    }
    return -1;
}

} // namespace

bool H264ByteStream::isAnnexB(const QByteArray& bytes) {
    return nalHeaderAt(bytes, 0) >= 0;
}

bool H264ByteStream::containsNalType(const QByteArray& bytes, int type) {
    for (qsizetype i = 0; i + 4 < bytes.size(); ++i) {
        const qsizetype header = nalHeaderAt(bytes, i);
        // The low five bits of the header byte are the NAL type, so a header byte of 0x67 gives 7,
        // an SPS.
        if (header >= 0 && header < bytes.size() && (byteAt(bytes, header) & 0x1f) == type) {
            return true;
        }
    }
    return false;
}

QByteArray H264ByteStream::lengthPrefixedToAnnexB(const QByteArray& bytes) {
    if (bytes.size() < 4) {
        return {};
    }
    QByteArray out;
    out.reserve(bytes.size() + 16);
    qsizetype offset = 0;
    while (offset + 4 <= bytes.size()) {
        const quint32 length = readBigEndian32(bytes, offset);
        offset += 4;
        // The length is compared in 64 bits with the bytes that remain, so a length close to 2^32
        // cannot push offset past the end.
        if (length == 0 || length > quint64(bytes.size() - offset)) {
            return {};
        }
        out.append(kStartCode, sizeof kStartCode);
        out.append(bytes.constData() + offset, qsizetype(length));
        offset += qsizetype(length);
    }
    // One to three trailing bytes cannot hold a prefix, so they leave offset short of the end and
    // void the whole result.
    return offset == bytes.size() ? out : QByteArray();
}

QByteArray H264ByteStream::sequenceHeaderToAnnexB(const QByteArray& blob) {
    if (blob.isEmpty() || isAnnexB(blob)) {
        return blob;
    }
    // Only a blob longer than six bytes whose first byte is 1 is read as a configuration record;
    // anything else is tried as length-prefixed units.
    if (blob.size() <= 6 || byteAt(blob, 0) != 1) {
        return lengthPrefixedToAnnexB(blob);
    }
    QByteArray out;
    qsizetype offset = 6;
    // The low five bits of byte 5 count the SPS entries, which begin at byte 6.
    if (!appendConfigEntries(blob, offset, byteAt(blob, 5) & 0x1f, out)) {
        return {};
    }
    if (offset >= blob.size()) {
        return {};
    }
    // The PPS count is one whole byte, directly after the last SPS entry.
    const int ppsCount = byteAt(blob, offset);
    ++offset;
    if (!appendConfigEntries(blob, offset, ppsCount, out)) {
        return {};
    }
    return out;
}

QByteArray H264ByteStream::extractParameterSets(const QByteArray& annexB) {
    QByteArray out;
    bool haveSps = false;
    bool havePps = false;
    qsizetype i = 0;
    while (i < annexB.size()) {
        const qsizetype header = nalHeaderAt(annexB, i);
        if (header < 0) {
            ++i;
            continue;
        }
        // The unit runs to the next start code or to the end.
        qsizetype end = header;
        // The scan stops where the next start code begins; with 00 00 00 01 ahead it stops at the
        // first zero, so no start-code byte joins the unit.
        while (end < annexB.size() && nalHeaderAt(annexB, end) < 0) {
            ++end;
        }
        // header equals end when a start code ends the input or directly precedes another one;
        // that empty unit is skipped.
        if (header < end) {
            const int type = byteAt(annexB, header) & 0x1f;
            if (type == kNalTypeSps || type == kNalTypePps) {
                haveSps = haveSps || type == kNalTypeSps;
                havePps = havePps || type == kNalTypePps;
                out.append(kStartCode, sizeof kStartCode);
                out.append(annexB.constData() + header, end - header);
            }
        }
        i = end;
    }
    // Both kinds are needed: a stream with only an SPS yields an empty array.
    return haveSps && havePps ? out : QByteArray();
}

} // namespace quor
