// RTP and RTCP views and builders, checked against packets laid out by hand from the RFCs.
#include "rtc/rtcp.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtp.h"

#include <gtest/gtest.h>

using namespace rtc;

namespace {

// Builds a binary from int literals so packet tables read as octets; the cast to std::byte keeps
// each value modulo 256.
binary bytes(std::initializer_list<int> values) {
    binary out;
    for (int v : values)
        out.push_back(static_cast<std::byte>(v));
    return out;
}

} // namespace

// Besides the header fields, this checks that the payload view starts after the CSRC list and the
// extension, and ends before the padding.
TEST(RtpPacket, ParsesCsrcsExtensionAndPadding) {
    // V=2 P=1 X=1 CC=1, M=1 PT=102, seq 0x1234, ts 0x01020304, ssrc 0xAABBCCDD, one CSRC,
    // extension profile 0xBEDE with one word, payload 0x65 0x66, three padding octets.
    const auto packet =
        bytes({0xB1, 0xE6, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x00, 0x00, 0x00,
               0x07, 0xBE, 0xDE, 0x00, 0x01, 0x10, 0x20, 0x30, 0x40, 0x65, 0x66, 0x00, 0x00, 0x03});
    auto parsed = RtpPacket::parse(packet);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->marker);
    EXPECT_EQ(parsed->payloadType, 102);
    EXPECT_EQ(parsed->sequenceNumber, 0x1234);
    EXPECT_EQ(parsed->timestamp, 0x01020304u);
    EXPECT_EQ(parsed->ssrc, 0xAABBCCDDu);
    EXPECT_EQ(parsed->csrcs, std::vector<uint32_t>{7});
    EXPECT_EQ(parsed->extensionProfile, 0xBEDE);
    // The extension length counts 32-bit words, so one word gives 4 octets of data. The profile
    // and length fields themselves are not part of extensionData.
    EXPECT_EQ(parsed->extensionData.size(), 4u);
    EXPECT_EQ(binary(parsed->payload.begin(), parsed->payload.end()), bytes({0x65, 0x66}));
    // The last octet gives the padding count and counts itself, so 3 removes the two zero octets
    // and the count, leaving 0x65 0x66.
    EXPECT_EQ(parsed->paddingSize, 3);

    // Serialising drops the padding and keeps everything else.
    const binary serialized = parsed->serialize();
    auto again = RtpPacket::parse(serialized);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->csrcs, parsed->csrcs);
    EXPECT_EQ(again->extensionProfile, parsed->extensionProfile);
    EXPECT_EQ(binary(again->payload.begin(), again->payload.end()), bytes({0x65, 0x66}));
}

TEST(RtpPacket, RefusesMalformedPackets) {
    // The smallest packet accepted: the 12-octet fixed header and one payload octet. Each case
    // below breaks one rule relative to it.
    const auto valid = bytes({0x80, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41});
    ASSERT_TRUE(RtpPacket::parse(valid));
    struct Case {
        const char* name;
        binary data;
    } cases[] = {
        {"short header", bytes({0x80, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0})},
        {"version 1", bytes({0x40, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41})},
        {"csrc list past the end", bytes({0x82, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"extension past the end",
         bytes({0x90, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0xBE, 0xDE, 0, 2, 1, 2, 3, 4})},
        {"padding count zero", bytes({0xA0, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x00})},
        {"padding longer than payload", bytes({0xA0, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0x41, 0x05})},
        {"padding bit without payload", bytes({0xA0, 0x66, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1})},
    };
    // The case name goes into the failure message, so a regression names the rule that is no
    // longer enforced.
    for (const auto& c : cases)
        EXPECT_FALSE(RtpPacket::parse(c.data)) << c.name;
}

// Only the second octet decides, and values 192 to 223 are RTCP. 0xE6 is 230, the second octet of
// an RTP header with the marker set and payload type 102 (0x80 + 102), which must stay RTP.
TEST(RtpDemux, TellsRtcpFromRtpByPacketType) {
    for (int type : {192, 200, 206, 223})
        EXPECT_TRUE(looksLikeRtcp(bytes({0x80, type}))) << type;
    for (int type : {0, 102, 111, 191, 224, 0xE6})
        EXPECT_FALSE(looksLikeRtcp(bytes({0x80, type}))) << type;
}

TEST(RtcpCompound, SenderReportWithSdesRoundTrips) {
    RtcpSenderReport report;
    report.ssrc = 0x11223344;
    report.ntpTimestamp = 0xE0000000'80000000ULL;
    report.rtpTimestamp = 90000;
    report.packetCount = 10;
    report.octetCount = 12000;
    // The test reads back -3 as cumulativeLost and 65536 as delaySinceLastReport; -3 travels as
    // the 24-bit field 0xFFFFFD.
    report.reports.push_back({0x55667788, 25, -3, 70000, 12, 0xABCD, 65536});
    RtcpSourceDescription sdes;
    sdes.chunks.push_back({0x11223344, {{1, "quor-video"}}});
    binary compound;
    report.appendTo(compound);
    sdes.appendTo(compound);
    // Every RTCP packet is a whole number of 32-bit words, so the SDES holding the ten-character
    // cname must be padded for this to hold.
    ASSERT_EQ(compound.size() % 4, 0u);

    auto packets = splitRtcpCompound(compound);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 2u);
    auto sr = RtcpSenderReport::parse((*packets)[0]);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ntpTimestamp, report.ntpTimestamp);
    EXPECT_EQ(sr->octetCount, 12000u);
    ASSERT_EQ(sr->reports.size(), 1u);
    EXPECT_EQ(sr->reports[0].cumulativeLost, -3); // 24-bit sign extension
    EXPECT_EQ(sr->reports[0].delaySinceLastReport, 65536u);
    auto description = RtcpSourceDescription::parse((*packets)[1]);
    ASSERT_TRUE(description);
    EXPECT_EQ(description->cname(0x11223344), "quor-video");
    // The report parsers check the packet type, so a sender report is not read as a receiver
    // report.
    EXPECT_FALSE(RtcpReceiverReport::parse((*packets)[0]));
}

TEST(RtcpCompound, ReceiverReportAndGoodbyeRoundTrip) {
    // 0x7FFFFF is the largest positive 24-bit value. Bit 23 is clear, so parsing must leave it
    // positive rather than sign-extend it.
    RtcpReceiverReport rr{7, {{9, 0, 0x7FFFFF, 1, 2, 3, 4}}};
    RtcpGoodbye bye{{7, 8}, "done"};
    binary compound;
    rr.appendTo(compound);
    bye.appendTo(compound);
    auto packets = splitRtcpCompound(compound);
    ASSERT_TRUE(packets);
    auto parsedRr = RtcpReceiverReport::parse((*packets)[0]);
    auto parsedBye = RtcpGoodbye::parse((*packets)[1]);
    ASSERT_TRUE(parsedRr && parsedBye);
    EXPECT_EQ(parsedRr->reports[0].cumulativeLost, 0x7FFFFF);
    EXPECT_EQ(parsedBye->ssrcs, (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(parsedBye->reason, "done");
}

TEST(RtcpCompound, RefusesBrokenCompounds) {
    binary pli;
    RtcpPictureLoss{1, 2}.appendTo(pli);
    // A single PLI is the smallest valid compound; every case below breaks one framing rule.
    ASSERT_TRUE(splitRtcpCompound(pli));
    struct Case {
        const char* name;
        binary data;
    } cases[] = {
        {"empty", {}},
        {"length past the end", bytes({0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"version 0", bytes({0x01, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2})},
        {"trailing partial header",
         [&] {
             auto data = pli;
             data.push_back(std::byte{0x80});
             return data;
         }()},
        {"padding count too large", bytes({0xA1, 206, 0, 1, 0, 0, 0, 9})},
    };
    // Length fields count 32-bit words minus one. So "length past the end" (length 3) claims 16
    // octets when only 12 are given, and "padding count too large" claims 9 padding octets in an
    // 8-octet packet. One stray octet after a complete packet is too short for a header, and the
    // whole compound is refused rather than the first packet returned.
    for (const auto& c : cases)
        EXPECT_FALSE(splitRtcpCompound(c.data)) << c.name;
}

// Each entry is a packet id plus a 16-bit mask, where bit i marks id + i + 1 as lost. So 100 to
// 116 fill one entry with mask 0xFFFF, and 117 starts another. 102 and 116 are bits 1 and 15
// (0x8002). Across the wrap, 0 and 3 follow 65535 as bits 0 and 3 (0x0009). The repeated 5 adds
// nothing.
TEST(RtcpGenericNack, PacksRunsOfSeventeenIntoOneEntry) {
    struct Case {
        std::vector<uint16_t> sequences;
        std::vector<std::pair<uint16_t, uint16_t>> entries;
    } cases[] = {
        {{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116},
         {{100, 0xFFFF}}},
        {{100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113, 114, 115, 116, 117},
         {{100, 0xFFFF}, {117, 0}}},
        {{100, 102, 116}, {{100, 0x8002}}},
        {{65535, 0, 3}, {{65535, 0x0009}}}, // across the wrap
        {{5, 5, 6}, {{5, 0x0001}}},         // duplicates cost nothing
    };
    for (const auto& c : cases) {
        // The first two arguments are the sender and media SSRCs; the media one is read back as 2
        // below.
        auto nack = RtcpGenericNack::forSequences(1, 2, c.sequences);
        std::vector<std::pair<uint16_t, uint16_t>> entries;
        for (const auto& e : nack.entries)
            entries.emplace_back(e.packetId, e.lostBitmask);
        // The message uses front(), so every case needs at least one sequence number.
        EXPECT_EQ(entries, c.entries) << "first " << c.sequences.front();

        binary wire;
        nack.appendTo(wire);
        auto packets = splitRtcpCompound(wire);
        ASSERT_TRUE(packets);
        auto parsed = RtcpGenericNack::parse(packets->front());
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->mediaSsrc, 2u);
        // Compares the expansions of both entry lists, so the check holds even where the input had
        // duplicates.
        EXPECT_EQ(parsed->sequenceNumbers(), nack.sequenceNumbers());
    }
}

// All three share one compound, and each parser must accept only its own message, as the negative
// checks show.
TEST(RtcpFeedback, PliFirAndRembRoundTripAndAreToldApart) {
    binary compound;
    RtcpPictureLoss{1, 2}.appendTo(compound);
    RtcpFullIntraRequest{1, {{2, 5}, {3, 6}}}.appendTo(compound);
    // Sender SSRC 1, a requested bitrate in bit/s, and the media SSRCs it applies to.
    RtcpRemb{1, 2'500'000, {2, 3}}.appendTo(compound);
    // The same PLI layout by hand: FMT 1, PT 206, length 2.
    EXPECT_EQ(binary(compound.begin(), compound.begin() + 12),
              bytes({0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}));

    auto packets = splitRtcpCompound(compound);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 3u);
    EXPECT_TRUE(RtcpPictureLoss::parse((*packets)[0]));
    EXPECT_FALSE(RtcpPictureLoss::parse((*packets)[1]));
    auto fir = RtcpFullIntraRequest::parse((*packets)[1]);
    ASSERT_TRUE(fir);
    ASSERT_EQ(fir->entries.size(), 2u);
    EXPECT_EQ(fir->entries[1].ssrc, 3u);
    EXPECT_EQ(fir->entries[1].sequenceNumber, 6);
    auto remb = RtcpRemb::parse((*packets)[2]);
    ASSERT_TRUE(remb);
    // 2.5 Mbit/s needs an exponent; the mantissa keeps 18 significant bits.
    EXPECT_LE(remb->bitrate, 2'500'000u);
    EXPECT_GT(remb->bitrate, 2'499'000u);
    EXPECT_EQ(remb->ssrcs, (std::vector<uint32_t>{2, 3}));
    // A PLI must not be mistaken for a generic NACK.
    EXPECT_FALSE(RtcpGenericNack::parse((*packets)[0]));
}
