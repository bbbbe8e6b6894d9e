// Throughput of the media paths: H.264 packetization plus depacketization of 1080p access units,
// and the NACK responder's store and answer.
#include "rtc/h264rtpdepacketizer.h"
#include "rtc/h264rtppacketizer.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtp.h"

#include <benchmark/benchmark.h>

using namespace rtc;

namespace {

// An access unit of about the given size: parameter sets and one slice, as an encoder writes them.
binary accessUnit(size_t sliceSize, bool key) {
    binary out;
    auto add = [&out](uint8_t header, size_t size) {
        out.insert(out.end(), {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{1}, std::byte{header}});
        for (size_t i = 1; i < size; ++i)
            out.push_back(static_cast<std::byte>(0x10 + i % 200));
    };
    if (key) {
        add(0x67, 20);
        add(0x68, 6);
    }
    add(key ? 0x65 : 0x41, sliceSize);
    return out;
}

message_ptr frameAt(const binary& data, double seconds) {
    auto info = std::make_shared<FrameInfo>(0, 0);
    info->timestampSeconds = std::chrono::duration<double>(seconds);
    return make_message(binary(data), Message::Binary, 0, info);
}

// Per iteration: one 1080p access unit packetized at 1220 octets and reassembled.
void BM_H264PacketizeDepacketize(benchmark::State& state) {
    const auto unit = accessUnit(static_cast<size_t>(state.range(0)), state.range(1) != 0);
    auto config = std::make_shared<RtpPacketizationConfig>(1, "bench", 102, 90000);
    H264RtpPacketizer packetizer(H264RtpPacketizer::Separator::StartSequence, config, 1220);
    H264RtpDepacketizer depacketizer;
    size_t frames = 0;
    double seconds = 0;
    for (auto _ : state) {
        message_vector batch{frameAt(unit, seconds)};
        seconds += 1.0 / 30;
        packetizer.outgoing(batch, nullptr);
        depacketizer.incoming(batch, nullptr);
        frames += batch.size();
        benchmark::DoNotOptimize(batch);
    }
    if (frames != static_cast<size_t>(state.iterations()))
        state.SkipWithError("an access unit was lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
}
// 1080p at 4 to 8 Mbit/s: P frames of 16 to 40 KB, key frames of 150 to 300 KB.
BENCHMARK(BM_H264PacketizeDepacketize)->Args({16 * 1024, 0})->Args({40 * 1024, 0})->Args({200 * 1024, 1});

// Per iteration: one sent packet stored (the oldest of 1024 dropped).
void BM_NackResponderStore(benchmark::State& state) {
    RtcpNackResponder responder(1024);
    RtpPacket packet;
    packet.ssrc = 7;
    const binary payload(1200, std::byte{0x41});
    packet.payload = payload;
    for (auto _ : state) {
        message_vector batch{make_message(packet.serialize())};
        responder.outgoing(batch, nullptr);
        ++packet.sequenceNumber;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NackResponderStore);

// Per iteration: one NACK of 17 packets answered from a full store of 1024.
void BM_NackResponderAnswer(benchmark::State& state) {
    RtcpNackResponder responder(1024);
    RtpPacket packet;
    packet.ssrc = 7;
    const binary payload(1200, std::byte{0x41});
    packet.payload = payload;
    for (uint16_t seq = 0; seq < 1024; ++seq) {
        packet.sequenceNumber = seq;
        message_vector batch{make_message(packet.serialize())};
        responder.outgoing(batch, nullptr);
    }
    std::vector<uint16_t> missing;
    for (uint16_t seq = 500; seq < 517; ++seq)
        missing.push_back(seq);
    binary nack;
    RtcpGenericNack::forSequences(9, 7, missing).appendTo(nack);
    size_t resent = 0;
    const message_callback send = [&resent](message_ptr) { ++resent; };
    for (auto _ : state) {
        message_vector batch{make_message(binary(nack), Message::Control)};
        responder.incoming(batch, send);
    }
    if (resent != 17 * static_cast<size_t>(state.iterations()))
        state.SkipWithError("not every packet was resent");
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NackResponderAnswer);

} // namespace

BENCHMARK_MAIN();
