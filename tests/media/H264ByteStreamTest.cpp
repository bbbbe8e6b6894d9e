/*
 * Table-driven GoogleTest checks of the H264ByteStream helpers on tiny hand-built byte arrays.
 * Inputs are written as integer lists through bytes(), and converted outputs are compared as
 * space-separated hex so a mismatch prints readable bytes. The cases cover start-code and NAL-type
 * detection, conversion of length-prefixed units, reading a decoder configuration record, and
 * extracting SPS and PPS from an access unit. Each malformed input must give an empty result.
 */
#include "media/H264ByteStream.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

// char(v) keeps the low byte, so values up to 0xff can be written as plain ints.
QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) {
        out.append(char(v));
    }
    return out;
}

std::string hex(const QByteArray& b) {
    return b.toHex(' ').toStdString();
}

TEST(H264ByteStreamTest, RecognisesStartCodesAndNalTypes) {
    struct Case {
        QByteArray input;
        bool annexB;
        int type;
        bool hasType;
    };
    // The NAL type is the low five bits of the byte after a start code: 0x67 & 0x1f = 7 (SPS),
    // 0x65 gives 5, 0x68 gives 8 and 0x61 gives 1. The annexB column is true only when the data
    // opens with a start code, while hasType may be satisfied further in.
    const std::vector<Case> cases = {
        {bytes({0, 0, 0, 1, 0x67, 1}), true, 7, true},
        {bytes({0, 0, 1, 0x65, 1}), true, 5, true},
        {bytes({0, 0, 1, 0x65}), true, 5,
         false}, // the header is the last byte: no position i with i + 4 < size
        {bytes({0, 0, 2, 0x65, 1}), false, 5, false},
        {bytes({0, 0, 0, 2, 0x41, 0, 0, 1, 0x68, 7}), false, 8, true}, // a later start code counts
        {bytes({0, 0, 0}), false, 0, false},
        {QByteArray(), false, 0, false},
        {bytes({0, 0, 0, 1, 0x61, 0}), true, 1, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(H264ByteStream::isAnnexB(cases[i].input), cases[i].annexB) << i;
        EXPECT_EQ(H264ByteStream::containsNalType(cases[i].input, cases[i].type), cases[i].hasType) << i;
    }
}

TEST(H264ByteStreamTest, ConvertsLengthPrefixedUnits) {
    struct Case {
        QByteArray input;
        QByteArray expected;
    };
    // Each unit has a 4-byte big-endian length that must be non-zero and must fit in the data. Any
    // overrun or leftover byte rejects the whole input rather than returning the units read so
    // far. The first case has lengths 2 and 1, and each unit gets a 4-byte start code.
    const std::vector<Case> cases = {
        {bytes({0, 0, 0, 2, 0x67, 0x42, 0, 0, 0, 1, 0x68}),
         bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68})},
        {bytes({0, 0, 0, 2, 0x67}), {}},             // the unit runs past the end
        {bytes({0, 0, 0, 0, 0x67}), {}},             // zero length
        {bytes({0, 0, 0, 1, 0x67, 0, 0}), {}},       // two stray bytes after the last unit
        {bytes({0, 0, 1}), {}},                      // shorter than a length field
        {bytes({0xff, 0xff, 0xff, 0xff, 0x67}), {}}, // length far beyond the input
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(hex(H264ByteStream::lengthPrefixedToAnnexB(cases[i].input)), hex(cases[i].expected)) << i;
    }
}

TEST(H264ByteStreamTest, ReadsSequenceHeaders) {
    // An avcC record: version 1, three profile and level bytes, then 0xff. Next comes 0xe1, whose
    // low five bits announce one SPS, followed by a 2-byte SPS length of 2 and the bytes 0x67
    // 0x42. It ends with a PPS count of 1, a PPS length of 1 and the byte 0x68.
    const QByteArray record = bytes({1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 2, 0x67, 0x42, 1, 0, 1, 0x68});
    struct Case {
        const char* name;
        QByteArray input;
        QByteArray expected;
    };
    // Annex-B input comes back unchanged, and a blob starting with a length field is converted as
    // length-prefixed units. record.left(10) stops just before the PPS count, and left(13)
    // announces a 1-byte PPS with no byte left, so both give an empty result.
    const std::vector<Case> cases = {
        {"decoder configuration record", record, bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68})},
        {"already Annex-B", bytes({0, 0, 1, 0x67}), bytes({0, 0, 1, 0x67})},
        {"empty", QByteArray(), QByteArray()},
        {"short blob is length-prefixed", bytes({0, 0, 0, 1, 0x67}), bytes({0, 0, 0, 1, 0x67})},
        {"missing PPS count", record.left(10), QByteArray()},
        {"PPS runs past the end", record.left(13), QByteArray()},
        {"zero-length SPS", bytes({1, 0x42, 0xc0, 0x1e, 0xff, 0xe1, 0, 0, 0}), QByteArray()},
        {"two SPS announced, one present", bytes({1, 0x42, 0xc0, 0x1e, 0xff, 0xe2, 0, 1, 0x67}),
         QByteArray()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex(H264ByteStream::sequenceHeaderToAnnexB(c.input)), hex(c.expected)) << c.name;
    }
}

TEST(H264ByteStreamTest, ExtractsParameterSets) {
    // The unit holds a delimiter (type 9), an SPS, a PPS behind a 3-byte start code, and an IDR
    // slice. Only the SPS and PPS are kept, in order, each now behind a 4-byte start code.
    const QByteArray au =
        bytes({0, 0, 0, 1, 9, 0xf0, 0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 0, 1, 0x65, 0x88});
    EXPECT_EQ(hex(H264ByteStream::extractParameterSets(au)),
              hex(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce})));
    // An SPS with no PPS gives an empty result rather than the SPS alone.
    EXPECT_TRUE(
        H264ByteStream::extractParameterSets(bytes({0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65})).isEmpty());
}

} // namespace
} // namespace quor
