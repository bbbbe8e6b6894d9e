#pragma once

#include <QByteArray>

namespace quor {

// Conversions between the H.264 byte-stream forms that encoders hand out: Annex-B (start codes),
// 4-byte length-prefixed NAL units, and the AVC decoder configuration record that carries SPS and PPS.
// Every function reads the input through bounds checks; malformed input gives an empty result (or the
// documented unchanged input), never a read past the end.
class H264ByteStream {
public:
    // The bytes begin with 00 00 00 01 or 00 00 01.
    static bool isAnnexB(const QByteArray& bytes);
    // Some NAL unit behind a three- or four-byte start code has the given type (low five header bits).
    static bool containsNalType(const QByteArray& bytes, int type);
    // 4-byte big-endian length prefixes to start codes; empty unless the units cover the input exactly.
    static QByteArray lengthPrefixedToAnnexB(const QByteArray& bytes);
    // Parameter sets of an encoder's sequence header in Annex-B form (see the definition for the rules).
    static QByteArray sequenceHeaderToAnnexB(const QByteArray& blob);
    // The SPS and PPS NAL units of an Annex-B access unit, each behind a four-byte start code, in the
    // order they appear; empty unless both kinds are present.
    static QByteArray extractParameterSets(const QByteArray& annexB);
};

} // namespace quor
