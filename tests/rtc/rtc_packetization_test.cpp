// H.264 and Opus packetizers and depacketizers: RFC 6184 framing, timing, and reassembly under
// reordering, duplication, late retransmission and unrecoverable loss.
#include "rtc/audiortpdepacketizer.h"
#include "rtc/audiortppacketizer.h"
#include "rtc/h264rtpdepacketizer.h"
#include "rtc/h264rtppacketizer.h"
#include "rtc/rtp.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <random>

using namespace rtc;

namespace {

// A NAL unit of the given type and NRI whose body never contains a start code.
binary nalUnit(uint8_t type, size_t size, uint8_t nri = 3, uint8_t seed = 0) {
    // The body bytes run from 0x10 to 0xD7, so no byte is 0x00 or 0x01 and no start code can
    // appear inside a unit by chance.
    binary unit(size);
    // The F bit stays zero, NRI fills bits 5 and 6 and the type fills the low five bits; for
    // example NRI 3 and type 7 give 0x67.
    unit[0] = static_cast<std::byte>((nri << 5) | type);
    for (size_t i = 1; i < size; ++i)
        unit[i] = static_cast<std::byte>(0x10 + (i * 7 + seed) % 200);
    return unit;
}

// Prefixes each unit with a start code; with shortCodes, units at odd indexes get the three-octet
// 00 00 01 and all others get the four-octet form.
binary annexB(const std::vector<binary>& units, bool shortCodes = false) {
    binary out;
    for (size_t i = 0; i < units.size(); ++i) {
        if (!(shortCodes && i % 2 == 1))
            out.push_back(std::byte{0});
        out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{1}});
        out.insert(out.end(), units[i].begin(), units[i].end());
    }
    return out;
}

// Wraps raw access-unit bytes as a Binary message whose FrameInfo carries the capture time that
// the packetizer turns into an RTP timestamp.
message_ptr frame(const binary& data, double seconds) {
    auto info = std::make_shared<FrameInfo>(0, 0);
    info->timestampSeconds = std::chrono::duration<double>(seconds);
    return make_message(binary(data), Message::Binary, 0, info);
}

// The config holds SSRC, payload type 102 and a 90 kHz clock, and keeps its sequence state between
// send calls; the packetizer splits input on start codes and keeps each payload within 1220
// octets.
struct H264Sender {
    std::shared_ptr<RtpPacketizationConfig> config =
        std::make_shared<RtpPacketizationConfig>(0x1234567, "quor-video", 102, 90000);
    std::shared_ptr<H264RtpPacketizer> packetizer =
        std::make_shared<H264RtpPacketizer>(H264RtpPacketizer::Separator::StartSequence, config, 1220);

    message_vector send(const binary& accessUnit, double seconds) {
        message_vector batch{frame(accessUnit, seconds)};
        // outgoingChain replaces the frame in the batch with the RTP packets built from it.
        packetizer->outgoingChain(batch, nullptr);
        return batch;
    }
};

// incoming rewrites the vector in place, so the returned vector holds only the finished frames and
// any passed-through messages, not the RTP packets given in.
message_vector receive(H264RtpDepacketizer& depacketizer, message_vector packets) {
    depacketizer.incoming(packets, nullptr);
    return packets;
}

// Three access units: a key frame that needs FU-A, then two small frames.
std::vector<binary> sampleAccessUnits() {
    // The PPS at index 1 uses a three-octet start code, and the 5000- and 1500-octet units exceed
    // 1220, so they need FU-A; the 900- and 40-octet units each fit in one packet.
    return {annexB({nalUnit(7, 12), nalUnit(8, 5), nalUnit(5, 5000)}, true), annexB({nalUnit(1, 900, 2, 1)}),
            annexB({nalUnit(1, 1500, 2, 2), nalUnit(1, 40, 2, 3)})};
}

// What the depacketizer must give back: the same NAL units behind four-octet start codes.
binary normalised(const binary& accessUnit) {
    // Splitting and re-joining turns every three-octet start code into a four-octet one, which is
    // the form the depacketizer produces.
    std::vector<binary> units;
    for (auto unit : splitNalUnits(accessUnit, NalUnitSeparator::StartSequence))
        units.emplace_back(unit.begin(), unit.end());
    return annexB(units);
}

} // namespace

TEST(H264RtpPacketizer, FragmentsLargeUnitsKeepsNriAndMarksOnlyTheLastPacket) {
    H264Sender sender;
    // The IDR uses NRI 2 while the SPS and PPS use 3, so the FU indicator check below shows that
    // the NRI is taken from the fragmented unit itself.
    const auto accessUnit = annexB({nalUnit(7, 12), nalUnit(8, 5), nalUnit(5, 5000, 2)}, true);
    const auto packets = sender.send(accessUnit, 0.5);

    std::vector<RtpPacket> parsed;
    for (const auto& message : packets) {
        ASSERT_EQ(message->type, Message::Binary);
        auto packet = RtpPacket::parse(*message);
        ASSERT_TRUE(packet);
        EXPECT_LE(packet->payload.size(), 1220u);
        parsed.push_back(*packet);
    }
    // SPS, PPS, then ceil(4999 / 1218) = 5 FU-A fragments.
    ASSERT_EQ(parsed.size(), 7u);
    for (size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].payloadType, 102);
        EXPECT_EQ(parsed[i].ssrc, 0x1234567u);
        // 0.5 s at 90000 ticks per second is 45000 ticks after the start timestamp, and every
        // packet of one access unit shares that value.
        EXPECT_EQ(parsed[i].timestamp, sender.config->startTimestamp + 45000);
        // The cast matters because the start sequence number can lie near 65535, where adding i
        // wraps around to 0.
        EXPECT_EQ(parsed[i].sequenceNumber, static_cast<uint16_t>(sender.config->startSequenceNumber + i));
        EXPECT_EQ(parsed[i].marker, i + 1 == parsed.size());
    }
    EXPECT_EQ(std::to_integer<int>(parsed[0].payload[0]), 0x67);
    // Starts at index 2 to skip the SPS and PPS, which travel as single-NAL packets.
    for (size_t i = 2; i < parsed.size(); ++i) {
        const auto indicator = std::to_integer<int>(parsed[i].payload[0]);
        const auto header = std::to_integer<int>(parsed[i].payload[1]);
        EXPECT_EQ(indicator, (2 << 5) | 28) << "FU indicator keeps NRI 2";
        // The FU header carries the original NAL type 5 in its low five bits.
        EXPECT_EQ(header & 0x1F, 5);
        EXPECT_EQ((header & 0x80) != 0, i == 2) << "start bit";
        EXPECT_EQ((header & 0x40) != 0, i + 1 == parsed.size()) << "end bit";
    }
}

TEST(H264RtpPacketizer, TimestampsFollowFrameSecondsFromTheRandomStart) {
    H264Sender sender;
    const auto unit = annexB({nalUnit(1, 20)});
    const auto first = sender.send(unit, 0.0);
    const auto second = sender.send(unit, 1.0 / 30);
    EXPECT_EQ(RtpPacket::parse(*first[0])->timestamp, sender.config->startTimestamp);
    // One frame at 30 fps is 1/30 s × 90000 = 3000 ticks.
    EXPECT_EQ(RtpPacket::parse(*second[0])->timestamp, sender.config->startTimestamp + 3000);
    // Bytes without any start code hold no NAL unit and give no packet.
    EXPECT_TRUE(sender.send(nalUnit(1, 20), 0.1).empty());
}

TEST(H264RtpDepacketizer, InOrderReorderedAndDuplicatedDeliveryGiveTheSameAccessUnits) {
    H264Sender sender;
    const auto units = sampleAccessUnits();
    message_vector packets;
    for (size_t i = 0; i < units.size(); ++i)
        for (auto& p : sender.send(units[i], i / 30.0))
            packets.push_back(p);

    // A fixed seed makes the swaps the same on every run.
    std::mt19937 random(7);
    for (int variant = 0; variant < 3; ++variant) {
        // Variant 0 is in order, variant 1 swaps some neighbouring pairs, and variant 2 adds
        // duplicates on top of those swaps.
        message_vector wire = packets;
        if (variant >= 1) {
            // Swap neighbours and repeat some packets, as a relay on a bad link would.
            for (size_t i = 0; i + 1 < wire.size(); i += 2)
                if (random() % 2)
                    std::swap(wire[i], wire[i + 1]);
        }
        // Inserts a copy of every third original packet two places later, clamped to the end of
        // the wire.
        if (variant == 2)
            for (size_t i = 0; i < packets.size(); i += 3)
                wire.insert(wire.begin() + static_cast<ptrdiff_t>(std::min(wire.size(), i + 2)), packets[i]);

        H264RtpDepacketizer depacketizer;
        message_vector frames;
        // Packets arrive one at a time, so each frame must come out as soon as its unit is
        // complete.
        for (auto& packet : wire)
            for (auto& out : receive(depacketizer, {packet}))
                frames.push_back(out);
        // Exactly one frame per access unit, so the duplicates must not produce extra frames.
        ASSERT_EQ(frames.size(), units.size()) << "variant " << variant;
        for (size_t i = 0; i < units.size(); ++i) {
            EXPECT_EQ(binary(*frames[i]), normalised(units[i])) << "variant " << variant << " unit " << i;
            ASSERT_TRUE(frames[i]->frameInfo);
            const uint32_t timestamp = sender.config->startTimestamp + static_cast<uint32_t>(i * 3000);
            EXPECT_EQ(frames[i]->frameInfo->timestamp, timestamp);
            // The seconds come from the RTP timestamp over the 90 kHz clock, including the random
            // start, so they differ from the seconds given to send.
            EXPECT_DOUBLE_EQ(frames[i]->frameInfo->timestampSeconds->count(), timestamp / 90000.0);
        }
    }
}

TEST(H264RtpDepacketizer, ALateRetransmissionCompletesThePendingUnit) {
    H264Sender sender;
    const auto units = sampleAccessUnits();
    auto key = sender.send(units[0], 0);
    auto next = sender.send(units[1], 1 / 30.0);
    // key holds the SPS, the PPS and five FU-A fragments at indexes 2 to 6, so index 3 is the
    // second fragment.
    const auto lost = key[3]; // a middle FU-A fragment
    key.erase(key.begin() + 3);

    H264RtpDepacketizer depacketizer;
    EXPECT_TRUE(receive(depacketizer, key).empty());
    EXPECT_TRUE(receive(depacketizer, next).empty()) << "the later unit waits behind the gap";
    auto frames = receive(depacketizer, {lost});
    // The retransmission completes unit 0, which then releases the held unit 1, and both come out
    // in order.
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(binary(*frames[0]), normalised(units[0]));
    EXPECT_EQ(binary(*frames[1]), normalised(units[1]));
    EXPECT_TRUE(receive(depacketizer, {lost}).empty()) << "a second copy is a duplicate";
}

TEST(H264RtpDepacketizer, AGapThatNeverClosesDropsOnlyTheBrokenUnit) {
    H264Sender sender;
    const auto units = sampleAccessUnits();
    auto key = sender.send(units[0], 0);
    // Index 4 is the third of the five FU-A fragments.
    key.erase(key.begin() + 4); // lost for good

    H264RtpDepacketizer depacketizer;
    message_vector frames;
    for (auto& out : receive(depacketizer, key))
        frames.push_back(out);
    // The test expects that once this many complete units wait behind the gap, the broken unit is
    // dropped and every waiting unit comes out.
    const size_t later = H264RtpDepacketizer::kMaxUnitsBehindGap;
    for (size_t i = 1; i <= later; ++i)
        for (auto& out : receive(depacketizer, sender.send(units[1], i / 30.0)))
            frames.push_back(out);
    ASSERT_EQ(frames.size(), later) << "every later unit, none of the broken one";
    for (const auto& f : frames)
        EXPECT_EQ(binary(*f), normalised(units[1]));
}

TEST(H264RtpDepacketizer, TakesStapASkipsCsrcsExtensionsAndPadding) {
    const auto sps = nalUnit(7, 10);
    const auto pps = nalUnit(8, 4);
    const auto idr = nalUnit(5, 30);
    binary stap{std::byte{0x78}}; // F=0, NRI=3, type 24
    for (const auto* unit : {&sps, &pps}) {
        // Each STAP-A entry is a 16-bit big-endian size followed by the NAL unit itself.
        stap.push_back(static_cast<std::byte>(unit->size() >> 8));
        stap.push_back(static_cast<std::byte>(unit->size() & 0xFF));
        stap.insert(stap.end(), unit->begin(), unit->end());
    }
    RtpPacket first;
    first.payloadType = 96;
    first.sequenceNumber = 65535;
    // Both packets share one timestamp, so they form one access unit, and the marker on the second
    // closes it.
    first.timestamp = 3000;
    first.ssrc = 5;
    // Two CSRCs add eight octets to the RTP header, and the depacketizer must skip them.
    first.csrcs = {1, 2};
    first.payload = stap;
    const binary extension(8, std::byte{0x42});
    RtpPacket second = first;
    second.sequenceNumber = 0; // across the wrap
    second.marker = true;
    // 0xBEDE is the one-byte header-extension profile, and its eight data octets must be skipped
    // too.
    second.extensionProfile = 0xBEDE;
    second.extensionData = extension;
    second.payload = idr;
    auto secondWire = second.serialize();
    // The last padding octet holds the padding count, 4, which includes itself.
    secondWire[0] |= std::byte{0x20}; // padding bit, then four padding octets
    secondWire.insert(secondWire.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{4}});

    H264RtpDepacketizer depacketizer;
    auto frames =
        receive(depacketizer, {make_message(first.serialize()), make_message(std::move(secondWire))});
    ASSERT_EQ(frames.size(), 1u);
    // The STAP-A contents and the IDR come out as one access unit with four-octet start codes.
    EXPECT_EQ(binary(*frames[0]), annexB({sps, pps, idr}));
}

TEST(H264RtpDepacketizer, LengthSeparatorAndControlMessagesPassing) {
    H264Sender sender;
    const auto unit = nalUnit(1, 50);
    auto packets = sender.send(annexB({unit}), 0);
    packets.push_back(make_message(binary(8, std::byte{0x81}), Message::Control));
    // With Length separation, each NAL unit is written behind a four-octet big-endian size instead
    // of a start code.
    H264RtpDepacketizer depacketizer(H264RtpDepacketizer::Separator::Length);
    auto out = receive(depacketizer, packets);
    ASSERT_EQ(out.size(), 2u);
    // The control message was added after the data packet, yet the test expects it to come out
    // first, ahead of the frame.
    EXPECT_EQ(out[0]->type, Message::Control);
    binary expected{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{50}};
    expected.insert(expected.end(), unit.begin(), unit.end());
    EXPECT_EQ(binary(*out[1]), expected);
}

TEST(OpusRtp, EachPacketIsOneFrameWithItsTimeAndDuplicatesAreDropped) {
    // Opus uses a 48 kHz clock here, so a 20 ms frame is 960 ticks and frame 2 is at 1920.
    auto config = std::make_shared<RtpPacketizationConfig>(0x99, "quor-audio", 111, 48000);
    auto packetizer = std::make_shared<OpusRtpPacketizer>(config);
    message_vector packets;
    for (int i = 0; i < 3; ++i) {
        // Sizes 60, 61 and 62 let each frame be recognised after the depacketizer runs.
        message_vector batch{frame(binary(60 + i, std::byte{0x5A}), i * 0.02)};
        packetizer->outgoing(batch, nullptr);
        ASSERT_EQ(batch.size(), 1u);
        packets.push_back(batch[0]);
    }
    EXPECT_EQ(RtpPacket::parse(*packets[2])->timestamp, config->startTimestamp + 1920);

    OpusRtpDepacketizer depacketizer;
    // The repeat of packets[1] and the late packets[0] are both duplicates and must be dropped.
    message_vector wire{packets[0], packets[1], packets[1], packets[2], packets[0]};
    depacketizer.incoming(wire, nullptr);
    ASSERT_EQ(wire.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(wire[i]->size(), size_t(60 + i));
        const uint32_t timestamp = config->startTimestamp + 960 * i;
        EXPECT_EQ(wire[i]->frameInfo->timestamp, timestamp);
        EXPECT_EQ(wire[i]->frameInfo->payloadType, 111);
        EXPECT_DOUBLE_EQ(wire[i]->frameInfo->timestampSeconds->count(), timestamp / 48000.0);
    }
}

TEST(H264RtpDepacketizer, FollowsASenderThatStartsAgain) {
    const auto units = sampleAccessUnits();
    // The second sender keeps the SSRC but restarts 20000 sequence numbers back, or changes SSRC
    // with numbers just behind the first: both are new streams, not late packets.
    struct Case {
        const char* name;
        bool sameSsrc;
        int sequenceShift;
    } cases[] = {{"same SSRC, far behind", true, -20000}, {"new SSRC, just behind", false, -10}};
    for (const auto& c : cases) {
        H264Sender first;
        H264RtpDepacketizer depacketizer;
        size_t frames = 0;
        for (size_t i = 0; i < 2; ++i)
            frames += receive(depacketizer, first.send(units[i], i / 30.0)).size();
        H264Sender second;
        // The restart point is taken from the first sender's next sequence number; the uint16_t
        // cast wraps a negative shift around modulo 65536.
        const uint16_t start = static_cast<uint16_t>(first.config->nextSequenceNumber() + c.sequenceShift);
        uint16_t offset = 0;
        for (size_t i = 0; i < 2; ++i) {
            message_vector rewritten;
            for (const auto& message : second.send(units[i], i / 30.0)) {
                // Each packet is parsed and re-serialized so that its sequence number and SSRC can
                // be rewritten as the case requires.
                auto packet = *RtpPacket::parse(*message);
                packet.sequenceNumber = static_cast<uint16_t>(start + offset++);
                packet.ssrc = c.sameSsrc ? first.config->ssrc : 0x7777;
                rewritten.push_back(make_message(packet.serialize()));
            }
            auto out = receive(depacketizer, rewritten);
            // Each unit of the new stream must come out at once, not be held back or dropped as a
            // late or duplicate packet.
            ASSERT_EQ(out.size(), 1u) << c.name << " unit " << i;
            EXPECT_EQ(binary(*out[0]), normalised(units[i])) << c.name;
            ++frames;
        }
        EXPECT_EQ(frames, 4u) << c.name;
    }
}
