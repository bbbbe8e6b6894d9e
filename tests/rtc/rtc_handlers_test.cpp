// RTCP handlers of the send and receive chains, and the pacer.
#include "rtc/h264rtppacketizer.h"
#include "rtc/pacinghandler.h"
#include "rtc/plihandler.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpreceivingsession.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"

#include <future>
#include <gtest/gtest.h>

using namespace rtc;

namespace {

// The helper builds a serialized RTP packet with a fixed payload type and the given sequence
// number, timestamp and SSRC. Its payload is payloadSize copies of 0x41, so payloadSize sets the
// octet count a sender report should see.
message_ptr rtpPacket(uint16_t sequence, uint32_t timestamp, uint32_t ssrc, size_t payloadSize = 100) {
    RtpPacket packet;
    packet.payloadType = 102;
    packet.sequenceNumber = sequence;
    packet.timestamp = timestamp;
    packet.ssrc = ssrc;
    const binary payload(payloadSize, std::byte{0x41});
    packet.payload = payload;
    return make_message(packet.serialize());
}

// The builder appends RTCP into a buffer, which is wrapped as a Control message; that is how
// feedback reaches the handlers here.
message_ptr control(const std::function<void(binary&)>& build) {
    binary data;
    build(data);
    return make_message(std::move(data), Message::Control);
}

// An unparsable message yields an empty list, so a later size assertion fails instead of
// dereferencing an empty optional.
std::vector<RtcpPacketView> rtcpOf(const message_ptr& message) {
    auto packets = splitRtcpCompound(*message);
    return packets ? *packets : std::vector<RtcpPacketView>{};
}

} // namespace

TEST(RtcpSrReporter, ReportsWithTheFirstMediaThenOncePerInterval) {
    auto config = std::make_shared<RtpPacketizationConfig>(0xCAFE, "quor-video", 102, 90000);
    auto reporter = std::make_shared<RtcpSrReporter>(config);

    // Two packets with payloads of 100 and 50 octets should give a packet count of 2 and an octet
    // count of 150.
    message_vector first{rtpPacket(1, 1000, 0xCAFE, 100), rtpPacket(2, 1000, 0xCAFE, 50)};
    reporter->outgoing(first, nullptr);
    // The report is appended after the media as one Control message holding a compound of a sender
    // report and a source description.
    ASSERT_EQ(first.size(), 3u);
    ASSERT_EQ(first[2]->type, Message::Control);
    auto packets = rtcpOf(first[2]);
    ASSERT_EQ(packets.size(), 2u);
    auto sr = RtcpSenderReport::parse(packets[0]);
    ASSERT_TRUE(sr);
    EXPECT_EQ(sr->ssrc, 0xCAFEu);
    EXPECT_EQ(sr->packetCount, 2u);
    EXPECT_EQ(sr->octetCount, 150u) << "payload octets only";
    EXPECT_GE(sr->rtpTimestamp, 1000u);
    // 90000 ticks is one second at this config's clock rate, so the extrapolated timestamp must
    // stay within a second of the last packet's 1000.
    EXPECT_LT(sr->rtpTimestamp, 1000u + 90000u) << "extrapolated from the last packet, well under a second";
    // The source description maps the sender's SSRC to the cname from the config.
    EXPECT_EQ(RtcpSourceDescription::parse(packets[1])->cname(0xCAFE), "quor-video");

    message_vector soon{rtpPacket(3, 4000, 0xCAFE)};
    reporter->outgoing(soon, nullptr);
    EXPECT_EQ(soon.size(), 1u) << "no second report within the interval";

    message_vector noMedia{control([](binary& b) { RtcpPictureLoss{1, 2}.appendTo(b); })};
    // With a zero interval a report would be due, so the unchanged batch shows that a batch
    // holding only RTCP triggers none.
    reporter->setReportInterval(std::chrono::milliseconds(0));
    reporter->outgoing(noMedia, nullptr);
    EXPECT_EQ(noMedia.size(), 1u) << "no report without media";

    message_vector later{rtpPacket(4, 7000, 0xCAFE)};
    reporter->outgoing(later, nullptr);
    ASSERT_EQ(later.size(), 2u);
    // The packet count is cumulative across batches: 2 + 1 + 1 = 4.
    EXPECT_EQ(RtcpSenderReport::parse(rtcpOf(later[1])[0])->packetCount, 4u);
}

TEST(RtcpNackResponder, ResendsStoredPacketsByteForByteAndForgetsTheOldest) {
    // The responder stores at most 3 sent packets.
    auto responder = std::make_shared<RtcpNackResponder>(3);
    message_vector sent;
    // Sequences 10 to 13 get payloads of 30 to 33 octets, so each stored packet differs in its
    // bytes.
    for (uint16_t seq = 10; seq < 14; ++seq)
        sent.push_back(rtpPacket(seq, 0, 0xAB, 20 + seq));
    message_vector batch = sent;
    // Storing four packets in a store of three evicts sequence 10.
    responder->outgoing(batch, nullptr);
    EXPECT_EQ(batch.size(), 4u) << "outgoing packets pass on";

    message_vector resent;
    auto send = [&](message_ptr m) { resent.push_back(m); };
    const std::vector<uint16_t> wanted{10, 11, 13};
    // Both NACKs ask for the same sequences, but only the one naming the packets' SSRC 0xAB is
    // answered.
    message_vector in{
        control([&](binary& b) { RtcpGenericNack::forSequences(1, 0xAB, wanted).appendTo(b); }),
        control([&](binary& b) { RtcpGenericNack::forSequences(1, 0xEE, wanted).appendTo(b); })};
    responder->incoming(in, send);
    EXPECT_EQ(in.size(), 2u) << "feedback passes on";
    ASSERT_EQ(resent.size(), 2u) << "10 was evicted; the foreign SSRC gets nothing";
    // Of 10, 11 and 13, only 11 and 13 are still stored, and they are resent in request order as
    // copies of sent[1] and sent[3].
    EXPECT_EQ(*resent[0], *sent[1]);
    EXPECT_EQ(*resent[1], *sent[3]);
    EXPECT_NE(resent[0].get(), sent[1].get()) << "a copy, so the transport may change it";
}

// Every picture-loss indication calls the callback, while a full intra request calls it only when
// its sequence number is new.
TEST(PliHandler, ReportsEveryPliAndEachNewFir) {
    int requests = 0;
    auto handler = std::make_shared<PliHandler>([&] { ++requests; });
    // The compound counts 1 for the PLI and 1 for the FIR with sequence 1, giving 2. The RTP
    // packet and the two-octet Control message, shorter than an RTCP header, add nothing and must
    // not stop parsing.
    message_vector in{control([](binary& b) {
                          RtcpReceiverReport{1, {}}.appendTo(b);
                          RtcpPictureLoss{1, 2}.appendTo(b);
                          RtcpFullIntraRequest{1, {{2, 1}}}.appendTo(b);
                      }),
                      rtpPacket(1, 0, 2),
                      make_message(binary{std::byte{0x81}, std::byte{206}}, Message::Control)};
    handler->incoming(in, nullptr);
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(in.size(), 3u) << "messages pass on";

    struct Case {
        uint8_t firSequence;
        int expectedTotal;
    } cases[] = {{1, 2}, {2, 3}, {2, 3}, {3, 4}}; // a repeated sequence number is a retransmission
    for (const auto& c : cases) {
        message_vector fir{control([&](binary& b) {
            RtcpFullIntraRequest{1, {{2, c.firSequence}}}.appendTo(b);
        })};
        handler->incoming(fir, nullptr);
        EXPECT_EQ(requests, c.expectedTotal) << "FIR " << int(c.firSequence);
    }
}

TEST(RtcpReceivingSession, ReportsLossHighestSequenceAndLsrThenConsumesRtcp) {
    auto session = std::make_shared<RtcpReceivingSession>();
    message_vector reports;
    auto send = [&](message_ptr m) { reports.push_back(m); };

    RtcpSenderReport sr;
    sr.ssrc = 0x5151;
    // The last-sender-report field is the middle 32 bits of this NTP timestamp, which gives
    // 0xABCD1234.
    sr.ntpTimestamp = 0x0000ABCD'12340000ULL;
    message_vector batch{control([&](binary& b) { sr.appendTo(b); })};
    // Extended sequences run from 65534 to 65536 + 3, so 6 packets are expected and 4 received.
    // That makes 2 lost and a fraction of 2 × 256 / 6 = 85.
    for (uint16_t seq : {65534, 65535, 2, 3}) // 0 and 1 lost, across the wrap
        batch.push_back(rtpPacket(seq, seq * 3000u, 0x5151));
    session->incoming(batch, send);
    // The sender report is consumed by the session, and only the four RTP packets stay in the
    // batch.
    EXPECT_EQ(batch.size(), 4u) << "RTCP ends here, RTP passes on";
    ASSERT_EQ(reports.size(), 1u);
    auto packets = rtcpOf(reports[0]);
    ASSERT_GE(packets.size(), 2u);
    auto rr = RtcpReceiverReport::parse(packets[0]);
    ASSERT_TRUE(rr);
    // The receiver report is sent under the session's own SSRC, and its one block describes the
    // remote source.
    EXPECT_EQ(rr->ssrc, session->localSsrc());
    ASSERT_EQ(rr->reports.size(), 1u);
    const auto& block = rr->reports[0];
    EXPECT_EQ(block.ssrc, 0x5151u);
    EXPECT_EQ(block.highestSequence, 65536u + 3);
    EXPECT_EQ(block.cumulativeLost, 2);
    EXPECT_EQ(block.fractionLost, 2 * 256 / 6);
    EXPECT_EQ(block.lastSenderReport, 0xABCD1234u);
    // The delay is in 1/65536 second units, so a value below 65536 means under a second.
    EXPECT_LT(block.delaySinceLastReport, 65536u) << "well under a second since the SR";
    EXPECT_TRUE(RtcpSourceDescription::parse(packets[1])->cname(session->localSsrc()));

    message_vector more{rtpPacket(4, 0, 0x5151)};
    session->incoming(more, send);
    EXPECT_EQ(reports.size(), 1u) << "one report per interval";

    session->setReportInterval(std::chrono::milliseconds(0));
    // With the late 0 and then 5, seven of the eight packets from 65534 to 65541 have arrived, so
    // cumulative loss drops to 1. In this interval 2 more were expected and 3 more received, which
    // is negative loss, reported as fraction 0.
    message_vector next{rtpPacket(0, 0, 0x5151), rtpPacket(5, 0, 0x5151)}; // a late 0 arrives after all
    session->incoming(next, send);
    ASSERT_EQ(reports.size(), 2u);
    const auto second = RtcpReceiverReport::parse(rtcpOf(reports[1])[0])->reports[0];
    EXPECT_EQ(second.cumulativeLost, 1);
    EXPECT_EQ(second.fractionLost, 0) << "nothing lost in this interval: the late packet made up for it";
}

TEST(RtcpReceivingSession, JitterFollowsTheTransitTimeEstimator) {
    // One batch arrives at one instant; RTP timestamps 3000 apart make every transit difference
    // 3000, so the estimate after n packets is 3000 x (1 - (15/16)^(n-1)): 528 after four.
    auto session = std::make_shared<RtcpReceivingSession>(90000);
    message_vector reports;
    message_vector batch;
    for (uint16_t i = 0; i < 4; ++i)
        batch.push_back(rtpPacket(static_cast<uint16_t>(100 + i), 3000u * i, 0x42));
    session->incoming(batch, [&](message_ptr m) { reports.push_back(m); });
    ASSERT_EQ(reports.size(), 1u);
    const auto block = RtcpReceiverReport::parse(rtcpOf(reports[0])[0])->reports.at(0);
    EXPECT_EQ(block.jitter, 528u);
    EXPECT_EQ(block.cumulativeLost, 0);
    // Before any sender report the last-report and delay fields are both zero.
    EXPECT_EQ(block.lastSenderReport, 0u) << "no sender report seen yet";
    EXPECT_EQ(block.delaySinceLastReport, 0u);
}

TEST(RtcpReceivingSession, KeyframeRequestNeedsTheRemoteSsrcFromRtpOrTheDescription) {
    auto session = std::make_shared<RtcpReceivingSession>();
    message_vector sent;
    auto send = [&](message_ptr m) { sent.push_back(m); };
    // With no remote SSRC known the request fails and nothing is sent.
    EXPECT_FALSE(session->requestKeyframe(send));

    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(102);
    video.addSSRC(0x7777, "quor-video");
    // Passing the description in gives the session the SSRC 0x7777 it announces.
    session->mediaChain(video);
    ASSERT_TRUE(session->requestKeyframe(send));
    ASSERT_EQ(sent.size(), 1u);
    auto pli = RtcpPictureLoss::parse(rtcpOf(sent[0])[0]);
    ASSERT_TRUE(pli);
    EXPECT_EQ(pli->mediaSsrc, 0x7777u);

    // An RTP packet from 0x8888 replaces the description's SSRC as the target of later
    // picture-loss requests.
    message_vector rtp{rtpPacket(1, 0, 0x8888)};
    session->incoming(rtp, send);
    ASSERT_TRUE(session->requestKeyframe(send));
    EXPECT_EQ(RtcpPictureLoss::parse(rtcpOf(sent.back())[0])->mediaSsrc, 0x8888u)
        << "RTP names the live source";
    // A bitrate request is sent as a REMB packet through the same callback.
    ASSERT_TRUE(session->requestBitrate(1'000'000, send));
    EXPECT_TRUE(RtcpRemb::parse(rtcpOf(sent.back())[0]));
}

TEST(PacingHandler, HoldsItsRateOverALargeKeyFrameAndNeverReorders) {
    // 4.8 Mbit/s in 5 ms steps: 3000 octets per step.
    constexpr double rate = 4'800'000;
    constexpr auto interval = std::chrono::milliseconds(5);
    // The budget is 4 800 000 / 8 × 0.005 = 3000 octets per step.
    constexpr double budget = rate / 8 * 0.005;
    auto config = std::make_shared<RtpPacketizationConfig>(1, "quor-video", 102, 90000);
    auto packetizer =
        std::make_shared<H264RtpPacketizer>(H264RtpPacketizer::Separator::StartSequence, config);
    auto pacer = std::make_shared<PacingHandler>(rate, interval);
    // The pacer is the packetizer's next handler, so outgoingChain hands it the packets.
    packetizer->addToChain(pacer);

    // A four-octet start sequence and one NAL header octet, padded out to 200 KiB, so the frame
    // splits into many packets.
    binary keyFrame{std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{0x65}};
    keyFrame.resize(200 * 1024, std::byte{0x33});
    struct Sent {
        steady_clock::time_point at;
        size_t size;
        uint16_t sequence;
    };
    std::mutex mutex;
    std::vector<Sent> sent;
    std::promise<void> done;
    size_t expected = 0;
    auto send = [&](message_ptr m) {
        std::lock_guard lock(mutex);
        // The pacer's thread calls send, so each record of time, size and sequence is taken under
        // the mutex.
        sent.push_back({steady_clock::now(), m->size(), rtpSequenceNumber(*m)});
        // The promise is fulfilled exactly once, when the count reaches the number of packets the
        // frame yields.
        if (sent.size() == expected)
            done.set_value();
    };
    message_vector batch{make_message(binary(keyFrame))};
    {
        // Count the packets first so that the callback knows when the last one left.
        H264RtpPacketizer counter(H264RtpPacketizer::Separator::StartSequence,
                                  std::make_shared<RtpPacketizationConfig>(1, "c", 102, 90000));
        message_vector probe{make_message(binary(keyFrame))};
        counter.outgoing(probe, nullptr);
        expected = probe.size();
    }
    packetizer->outgoingChain(batch, send);
    EXPECT_TRUE(batch.empty()) << "the pacer takes the whole batch";
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);

    std::lock_guard lock(mutex);
    size_t total = 0;
    size_t largest = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        total += sent[i].size;
        largest = std::max(largest, sent[i].size);
        if (i > 0) {
            // The cast to uint16_t makes a wrap from 65535 to 0 count as a step of 1.
            EXPECT_EQ(static_cast<uint16_t>(sent[i].sequence - sent[i - 1].sequence), 1) << "FIFO at " << i;
        }
    }
    // Releases are bursts separated by at least half an interval; each stays within one budget
    // plus the packet that crosses it.
    size_t burst = 0;
    size_t bursts = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        // A gap of at least a quarter interval, 1.25 ms here, ends one burst and starts the next.
        if (i > 0 && sent[i].at - sent[i - 1].at >= interval / 4) {
            EXPECT_LE(burst, budget + largest) << "burst " << bursts;
            burst = 0;
            ++bursts;
        }
        burst += sent[i].size;
    }
    // The last burst is never followed by a gap, so it is checked after the loop.
    EXPECT_LE(burst, budget + largest);
    const double seconds = std::chrono::duration<double>(sent.back().at - sent.front().at).count();
    // Releases sit on a grid that starts when the first packet was queued; the first release may
    // come up to one step late, the others keep to the grid.
    EXPECT_GE(seconds, (total - budget - largest) * 8 / rate - 0.005)
        << "the average rate stays at the limit";
}

TEST(PacingHandler, TeardownWithQueuedPacketsJoinsItsThread) {
    std::atomic<int> delivered{0};
    {
        // 8000 bit/s over 5 ms steps releases 5 octets per step, far below the 50 packets of about
        // 500 octets queued here.
        auto pacer = std::make_shared<PacingHandler>(8000, std::chrono::milliseconds(5)); // 5 octets per step
        message_vector batch;
        for (uint16_t i = 0; i < 50; ++i)
            batch.push_back(rtpPacket(i, 0, 1, 500));
        pacer->outgoing(batch, [&](message_ptr) { ++delivered; });
        // Right after outgoing nearly all packets are still in the pacer's queue.
        EXPECT_GT(pacer->queuedCount(), 40u);
    }
    // Leaving the scope destroys the pacer with packets queued. Fewer than 50 delivered shows the
    // teardown returned without draining the queue.
    EXPECT_LT(delivered.load(), 50);
}

TEST(PacingHandler, ASendThatDropsTheLastReferenceDoesNotDeadlock) {
    // The transport closing from inside a send: the chain, and with it the pacer, goes away on
    // the pacer's own thread. Everything the callback uses lives as long as the callback.
    struct Owner {
        std::shared_ptr<PacingHandler> pacer;
        std::promise<void> callerDone;
        // A shared_future can be waited on by each of the callback's calls, one per packet.
        std::shared_future<void> callerDoneFuture = callerDone.get_future().share();
        std::promise<void> released;
    };
    auto owner = std::make_shared<Owner>();
    owner->pacer = std::make_shared<PacingHandler>(8'000'000, std::chrono::milliseconds(5));
    auto released = owner->released.get_future();
    {
        message_vector batch{rtpPacket(1, 0, 1), rtpPacket(2, 0, 1)};
        // The local copy holds the pacer alive during outgoing. After this block only owner->pacer
        // and whatever the pacer holds for itself remain.
        auto pacer = owner->pacer; // a caller keeps its handler alive for the call
        pacer->outgoing(batch, [owner](message_ptr) {
            owner->callerDoneFuture.wait(); // the pacer's own reference is the last one
            // The first call resets the pointer, so the handler may be destroyed on its own
            // thread, and a later call sees null. That way the promise is set only once.
            if (owner->pacer) {
                owner->pacer.reset();
                owner->released.set_value();
            }
        });
    }
    // This releases the callback only after the test's local reference has been dropped.
    owner->callerDone.set_value();
    // released is set only after the reset returns on the pacer's thread, so a hang there shows up
    // as a timeout.
    ASSERT_EQ(released.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}
