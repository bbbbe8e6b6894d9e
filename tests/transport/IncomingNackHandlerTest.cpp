/*
 * Tests IncomingNackHandler by feeding it batches of hand-built RTP and RTCP messages through a
 * Harness that owns a settable clock and RTT, captures every NACK the handler sends and every
 * give-up count it reports, then decodes the NACKs with the RTCP parser. The handler tests check
 * that batches pass through unchanged, that only valid RTP starts tracking, that any batch
 * advances timing, that large requests split into messages of 128, and which SSRC is addressed. A
 * parameterised table checks buildNackPacket's PID/BLP packing byte for byte. A last test writes
 * NACKs into a pcap file and checks that tshark decodes them the same way, and it is skipped when
 * tshark is absent.
 */
#include "transport/IncomingNackHandler.h"

#include "rtc/rtcp.h"
#include "rtc/rtcpfeedback.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <numeric>

using quor::IncomingNackHandler;
using quor::NackTrackerConfig;

namespace {

// The media SSRC of every RTP packet the tests build and the SSRC passed to buildNackPacket, so
// decoded NACK fields can be compared against one value.
constexpr quint32 kSsrc = 0x1234'5679;

// Builds a 20-byte packet: a 12-byte header with zero timestamp plus 8 zero payload bytes. Byte 0
// is version 2 with no padding, extension or CSRCs, byte 1 is payload type 102 without marker, and
// bytes 2–3 hold the sequence big-endian, so 0x0102 becomes 0x01, 0x02.
rtc::message_ptr rtpPacket(quint16 sequence, quint32 ssrc = kSsrc) {
    rtc::binary data(20, std::byte{0});
    data[0] = std::byte{0x80}; // version 2
    data[1] = std::byte{102};
    data[2] = std::byte(sequence >> 8);
    data[3] = std::byte(sequence & 0xFF);
    for (int i = 0; i < 4; ++i) {
        // Writes the SSRC big-endian into bytes 8–11: i = 0 shifts by 24 for the top byte, i = 3
        // by 0 for the lowest.
        data[8 + i] = std::byte((ssrc >> (24 - 8 * i)) & 0xFF);
    }
    return rtc::make_message(std::move(data));
}

// Typed Control so the handler sees RTCP; tests use it to let time pass without any RTP.
rtc::message_ptr receiverReport() {
    rtc::RtcpReceiverReport report;
    report.ssrc = 7;
    rtc::binary data;
    report.appendTo(data);
    return rtc::make_message(std::move(data), rtc::Message::Control);
}

struct DecodedNack {
    quint32 senderSsrc = 0;
    quint32 mediaSsrc = 0;
    std::vector<rtc::RtcpNackEntry> entries;
    std::vector<quint16> sequences;
};

// Failures are reported through non-fatal EXPECTs and yield an empty DecodedNack, so a caller
// keeps running and sees no sequences. Each message must hold exactly one RTCP packet.
DecodedNack decode(const rtc::message_ptr& message) {
    EXPECT_EQ(message->type, rtc::Message::Control);
    const auto packets = rtc::splitRtcpCompound(*message);
    EXPECT_TRUE(packets && packets->size() == 1);
    if (!packets || packets->size() != 1) {
        return {};
    }
    const auto nack = rtc::RtcpGenericNack::parse(packets->front());
    EXPECT_TRUE(nack.has_value());
    if (!nack) {
        return {};
    }
    return {nack->senderSsrc, nack->mediaSsrc, nack->entries, nack->sequenceNumbers()};
}

// Drives one handler with a hand-set clock and records what it sends and reports.
struct Harness {
    // The callbacks capture this, so the handler reads this Harness's nowMs and rttMs at each call
    // and appends give-up counts to its givenUp.
    explicit Harness(const NackTrackerConfig& config, qint64 rtt = 50)
        : rttMs(rtt) {
        handler = std::make_shared<IncomingNackHandler>(
            config, [this] { return rttMs; }, [this](quint64 count) { givenUp.push_back(count); },
            [this] { return nowMs; });
    }

    // Keeps a copy because incoming takes the batch by reference; comparing afterwards proves the
    // handler neither drops nor reorders messages.
    rtc::message_vector deliver(rtc::message_vector batch) {
        const rtc::message_vector original = batch;
        handler->incoming(batch, [this](rtc::message_ptr message) { sent.push_back(std::move(message)); });
        EXPECT_EQ(batch, original); // the batch passes on unchanged
        return batch;
    }

    // Flattens all captured NACKs in send order, then clears sent so the next call sees only later
    // sends.
    std::vector<quint16> sentSequences() {
        std::vector<quint16> all;
        for (const auto& message : sent) {
            const auto nack = decode(message);
            all.insert(all.end(), nack.sequences.begin(), nack.sequences.end());
        }
        sent.clear();
        return all;
    }

    // A non-zero start, so the schedule cannot depend on the clock starting at 0.
    qint64 nowMs = 10'000;
    qint64 rttMs;
    std::shared_ptr<IncomingNackHandler> handler;
    std::vector<rtc::message_ptr> sent;
    std::vector<quint64> givenUp;
};

} // namespace

// From 100, 102 and 105 with no first-NACK delay, one message names 101, 103 and 104. nacksSent
// counts sequence numbers, so it is 3 for this single message.
TEST(IncomingNackHandler, NacksGapsOfTheStreamItSees) {
    Harness h(NackTrackerConfig::video(0));
    h.deliver({rtpPacket(100), rtpPacket(102), rtpPacket(105)});
    ASSERT_EQ(h.sent.size(), 1u);
    const auto nack = decode(h.sent.front());
    EXPECT_EQ(nack.senderSsrc, kSsrc);
    EXPECT_EQ(nack.mediaSsrc, kSsrc);
    EXPECT_EQ(nack.sequences, (std::vector<quint16>{101, 103, 104}));
    EXPECT_EQ(h.handler->snapshot().nacksSent, 3u);
    EXPECT_EQ(h.handler->snapshot().tracked, 3);
}

// None of these starts tracking: an RTCP report, RTP bytes typed Control, version bits 01, 11
// bytes (shorter than the 12-byte header) and a null pointer. Only the later 10 and 12 open a gap.
TEST(IncomingNackHandler, NothingBeforeTheFirstRtpPacket) {
    Harness h(NackTrackerConfig::video(0));
    auto rtpAsControl = rtpPacket(1);
    rtpAsControl->type = rtc::Message::Control;
    auto wrongVersion = rtpPacket(5);
    (*wrongVersion)[0] = std::byte{0x40};
    auto shortPacket = rtc::make_message(rtc::binary(11, std::byte{0x80}));
    h.deliver({receiverReport(), rtpAsControl, wrongVersion, shortPacket, nullptr});
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.handler->snapshot().tracked, 0);
    h.deliver({rtpPacket(10)});
    h.deliver({rtpPacket(12)});
    EXPECT_EQ(h.sentSequences(), std::vector<quint16>{11});
}

// Timing advances with every received batch, RTCP-only batches included.
TEST(IncomingNackHandler, RtcpBatchesAdvanceTiming) {
    // With video defaults (200 ms deadline, three NACKs) and the 50 ms RTT, 101 is NACKed at +0,
    // +50 and +100, even when the batch is empty, and is given up at +150 as a single count of 1.
    Harness h(NackTrackerConfig::video(0));
    h.deliver({rtpPacket(100), rtpPacket(102)});
    EXPECT_EQ(h.sentSequences(), std::vector<quint16>{101});
    h.nowMs += 50;
    h.deliver({receiverReport()});
    EXPECT_EQ(h.sentSequences(), std::vector<quint16>{101});
    h.nowMs += 50;
    h.deliver({});
    EXPECT_EQ(h.sentSequences(), std::vector<quint16>{101});
    h.nowMs += 50;
    h.deliver({receiverReport()});
    EXPECT_TRUE(h.sent.empty());
    EXPECT_EQ(h.givenUp, std::vector<quint64>{1});
    EXPECT_EQ(h.handler->snapshot().givenUp, 1u);
}

TEST(IncomingNackHandler, UnknownRttUsesTheDefault) {
    Harness h(NackTrackerConfig::audio(0), -1);
    h.deliver({rtpPacket(7), rtpPacket(9)});
    EXPECT_EQ(h.sentSequences(), std::vector<quint16>{8});
    // At +9, 9 + 50 = 59 is still below the 60 ms audio deadline, so the packet is kept.
    h.nowMs += 9;
    h.deliver({receiverReport()});
    EXPECT_TRUE(h.givenUp.empty());
    h.nowMs += 1; // 10 ms later, 10 + 50 >= 60: a retransmission would come too late
    h.deliver({receiverReport()});
    EXPECT_EQ(h.givenUp, std::vector<quint64>{1});
}

// Give-ups of one batch arrive as one count, whatever their cause; the callback and the sends run with
// the handler unlocked, so both may call back into it.
TEST(IncomingNackHandler, ReportsGiveUpsPerBatchWithoutHoldingItsLock) {
    NackTrackerConfig config = NackTrackerConfig::audio(0);
    // With gaps over 4 resetting the tracker, the jump from 5 to 100 (95 ahead) forces a reset.
    config.maxGap = 4;
    std::shared_ptr<IncomingNackHandler> handler;
    std::vector<quint64> reports;
    int sendsSeen = 0;
    qint64 now = 0;
    handler = std::make_shared<IncomingNackHandler>(
        config, [] { return qint64(5); },
        [&](quint64 count) {
            reports.push_back(count);
            // Reading the snapshot here only works if the handler does not hold its lock while
            // reporting. It also shows the count is reported after givenUp already includes both
            // packets.
            EXPECT_EQ(handler->snapshot().givenUp, 2u);
        },
        [&] { return now; });
    rtc::message_vector first{rtpPacket(1), rtpPacket(3)};
    handler->incoming(first, [&](rtc::message_ptr) {
        ++sendsSeen;
        // Re-enters the handler from inside a send; 60 equals the audio deadline, so the schedule
        // stays as it was.
        handler->setRetransmitDeadline(60);
    });
    EXPECT_EQ(sendsSeen, 1);
    // 4 joins 2 as missing, then the jump to 100 resets the tracker: both are given up in one batch.
    rtc::message_vector reset{rtpPacket(5), rtpPacket(100)};
    handler->incoming(reset, [](rtc::message_ptr) {});
    EXPECT_EQ(reports, std::vector<quint64>{2});
    EXPECT_EQ(handler->snapshot().resets, 1u);
}

TEST(IncomingNackHandler, SplitsLargeRequestsIntoMessagesOf128) {
    NackTrackerConfig config = NackTrackerConfig::video(0);
    // Video's default maxGap of 96 would reset on this jump; raising both limits keeps all 300
    // missing numbers (1001–1300) tracked.
    config.maxGap = 400;
    config.maxTracked = 400;
    Harness h(config);
    h.deliver({rtpPacket(1000), rtpPacket(1301)});
    ASSERT_EQ(h.sent.size(), 3u);
    std::vector<size_t> sizes;
    std::vector<quint16> all;
    for (const auto& message : h.sent) {
        const auto nack = decode(message);
        sizes.push_back(nack.sequences.size());
        all.insert(all.end(), nack.sequences.begin(), nack.sequences.end());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{128, 128, 44}));
    std::vector<quint16> expected(300);
    std::iota(expected.begin(), expected.end(), quint16(1001));
    EXPECT_EQ(all, expected);
}

TEST(IncomingNackHandler, FollowsTheLatestSsrc) {
    Harness h(NackTrackerConfig::video(0));
    // The gap at 2 is still NACKed across the SSRC change, and the NACK addresses the SSRC of the
    // latest packet.
    h.deliver({rtpPacket(1, 0xAAAA), rtpPacket(3, 0xBBBB)});
    ASSERT_EQ(h.sent.size(), 1u);
    EXPECT_EQ(decode(h.sent.front()).mediaSsrc, 0xBBBBu);
}

struct PackCase {
    const char* name;
    std::vector<quint16> sequences;
    std::vector<std::pair<quint16, quint16>> entries; // PID, BLP
};

class NackPacking : public testing::TestWithParam<PackCase> {};

TEST_P(NackPacking, PacksRunsIntoEntries) {
    const PackCase& c = GetParam();
    const auto message = quor::buildNackPacket(kSsrc, c.sequences);
    ASSERT_TRUE(message);
    const auto nack = decode(message);
    std::vector<std::pair<quint16, quint16>> entries;
    for (const auto& entry : nack.entries) {
        entries.emplace_back(entry.packetId, entry.lostBitmask);
    }
    EXPECT_EQ(entries, c.entries);
    // Exact size: common header, two SSRCs, one word per entry; the length field counts words minus one.
    EXPECT_EQ(message->size(), 12 + 4 * c.entries.size());
    // 0x81 is version 2 with FMT 1 (generic NACK); 205 is the RTPFB packet type.
    EXPECT_EQ(std::to_integer<int>((*message)[0]), 0x81);
    EXPECT_EQ(std::to_integer<int>((*message)[1]), 205);
    EXPECT_EQ(std::to_integer<int>((*message)[3]), int(2 + c.entries.size()));
}

// Counts with a 32-bit variable so that run(x, 65535) ends instead of wrapping to 0 and looping
// forever.
std::vector<quint16> run(quint16 first, quint16 last) {
    std::vector<quint16> out;
    for (quint32 s = first; s <= last; ++s) {
        out.push_back(quint16(s));
    }
    return out;
}

// BLP bit i marks PID + i + 1 as lost. In "sparse", 102 sets bit 1 and 116 sets bit 15, giving
// 0x8002, while 117 is 17 past 100 and opens a new entry. In "acrossTheWrap", 65535 sets bit 0 and
// 0 sets bit 1, giving 0x0003. A number behind the current PID, as in "descending", also opens a
// new entry.
INSTANTIATE_TEST_SUITE_P(
    Table, NackPacking,
    testing::Values(PackCase{"single", {42}, {{42, 0}}},
                    PackCase{"seventeenInOne", run(100, 116), {{100, 0xFFFF}}},
                    PackCase{"eighteenInTwo", run(100, 117), {{100, 0xFFFF}, {117, 0}}},
                    PackCase{"sparse", {100, 102, 116, 117}, {{100, 0x8002}, {117, 0}}},
                    PackCase{"descendingStartsNewEntries", {200, 100}, {{200, 0}, {100, 0}}},
                    // Modular distance: 0 follows 65 535, as RFC 4585 counts BLP bits.
                    PackCase{"acrossTheWrap", {65534, 65535, 0}, {{65534, 0x0003}}}),
    [](const testing::TestParamInfo<PackCase>& info) { return std::string(info.param.name); });

TEST(NackPacking, NoSequencesNoMessage) {
    // An empty list produces no message at all rather than a NACK with no entries.
    EXPECT_EQ(quor::buildNackPacket(kSsrc, {}), nullptr);
}

namespace {

// IPv4 and UDP fields are big-endian, while pcap headers here are written little-endian.
void appendBe16(QByteArray& out, quint16 value) {
    out.append(char(value >> 8));
    out.append(char(value & 0xFF));
}

void appendLe32(QByteArray& out, quint32 value) {
    for (int i = 0; i < 4; ++i) {
        out.append(char((value >> (8 * i)) & 0xFF));
    }
}

// A pcap file (raw IPv4 link type) with each payload in its own UDP datagram 127.0.0.1:5006 -> :5005.
QByteArray pcapOf(const std::vector<rtc::message_ptr>& payloads) {
    // Global header, all little-endian: magic, format bytes, zone 0, accuracy 0, snapshot length
    // 65535 and link type 101, so each record begins directly at the IPv4 header.
    QByteArray file;
    appendLe32(file, 0xA1B2C3D4);
    file.append("\x02\x00\x04\x00", 4);
    appendLe32(file, 0);
    appendLe32(file, 0);
    appendLe32(file, 65535);
    appendLe32(file, 101); // LINKTYPE_RAW
    for (const auto& payload : payloads) {
        QByteArray packet;
        // IPv4 total length covers the 20-byte IP header, the 8-byte UDP header and the payload;
        // for a 20-byte NACK it is 48.
        const quint16 total = quint16(20 + 8 + payload->size());
        packet.append("\x45\x00", 2);
        appendBe16(packet, total);
        packet.append("\x00\x00\x40\x00\x40\x11\x00\x00", 8);
        packet.append("\x7f\x00\x00\x01\x7f\x00\x00\x01", 8);
        appendBe16(packet, 5006);
        appendBe16(packet, 5005);
        appendBe16(packet, quint16(8 + payload->size()));
        // A UDP checksum of zero means none over IPv4, so tshark does not reject the datagram.
        appendBe16(packet, 0);
        packet.append(reinterpret_cast<const char*>(payload->data()), qsizetype(payload->size()));
        // Record header: 1 s, 0 µs, then captured and original lengths equal, so no packet is
        // truncated.
        appendLe32(file, 1);
        appendLe32(file, 0);
        appendLe32(file, quint32(packet.size()));
        appendLe32(file, quint32(packet.size()));
        file.append(packet);
    }
    return file;
}

} // namespace

// An independent RTCP decoder reads our NACKs as we meant them.
TEST(NackPacking, DecodesInTshark) {
    const QString tshark = QStandardPaths::findExecutable(QStringLiteral("tshark"));
    if (tshark.isEmpty()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    // The first message packs 100–116 into one entry. The 300 numbers are then cut at offsets 0,
    // 128 and 256 into 128, 128 and 44, the way the handler splits them.
    std::vector<rtc::message_ptr> messages{quor::buildNackPacket(kSsrc, run(100, 116))};
    const auto many = run(2000, 2299);
    for (size_t offset = 0; offset < many.size(); offset += IncomingNackHandler::kMaxSequencesPerNack) {
        const size_t count = std::min(IncomingNackHandler::kMaxSequencesPerNack, many.size() - offset);
        messages.push_back(quor::buildNackPacket(kSsrc, std::span(many).subspan(offset, count)));
    }
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile file(dir.filePath(QStringLiteral("nack.pcap")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(pcapOf(messages));
    file.close();

    QProcess process;
    process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
    // -d makes tshark dissect port 5005 as RTCP. -T fields with -E occurrence=a prints one
    // tab-separated line per packet, listing every occurrence of a field comma-separated.
    process.start(tshark,
                  {QStringLiteral("-r"), file.fileName(), QStringLiteral("-d"),
                   QStringLiteral("udp.port==5005,rtcp"), QStringLiteral("-T"), QStringLiteral("fields"),
                   QStringLiteral("-e"), QStringLiteral("rtcp.pt"), QStringLiteral("-e"),
                   QStringLiteral("rtcp.rtpfb.fmt"), QStringLiteral("-e"), QStringLiteral("rtcp.mediassrc"),
                   QStringLiteral("-e"), QStringLiteral("rtcp.rtpfb.nack_pid"), QStringLiteral("-e"),
                   QStringLiteral("rtcp.rtpfb.nack_blp"), QStringLiteral("-E"),
                   QStringLiteral("occurrence=a")});
    ASSERT_TRUE(process.waitForFinished(60000));
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QStringList lines =
        QString::fromUtf8(process.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
    // One line per pcap record: the 17-number message and the three split messages.
    ASSERT_EQ(lines.size(), 4);

    // tshark lists every sequence number a NACK names (PIDs and BLP bits expanded) and one BLP per entry.
    const auto fields = [&lines](int line) { return lines.at(line).split(QLatin1Char('\t')); };
    const auto sequencesOf = [](const QString& list) {
        std::vector<quint16> out;
        for (const QString& value : list.split(QLatin1Char(','))) {
            out.push_back(quint16(value.toUInt()));
        }
        return out;
    };
    const QStringList first = fields(0);
    ASSERT_EQ(first.size(), 5);
    EXPECT_EQ(first.at(0), QStringLiteral("205"));
    EXPECT_EQ(first.at(1), QStringLiteral("1"));
    // Base 0 lets toUInt parse the SSRC whether tshark prints it in hex with a 0x prefix or in
    // decimal.
    EXPECT_EQ(first.at(2).toUInt(nullptr, 0), kSsrc);
    EXPECT_EQ(sequencesOf(first.at(3)), run(100, 116));
    EXPECT_EQ(first.at(4), QStringLiteral("0xffff")); // one entry: PID 100, BLP 0xFFFF

    // 300 numbers leave as messages of 128, 128 and 44.
    std::vector<size_t> counts;
    std::vector<quint16> decoded;
    for (int i = 1; i < 4; ++i) {
        const QStringList message = fields(i);
        ASSERT_EQ(message.size(), 5);
        const auto sequences = sequencesOf(message.at(3));
        counts.push_back(sequences.size());
        decoded.insert(decoded.end(), sequences.begin(), sequences.end());
    }
    EXPECT_EQ(counts, (std::vector<size_t>{128, 128, 44}));
    EXPECT_EQ(decoded, many);
}
