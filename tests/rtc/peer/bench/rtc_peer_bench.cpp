// Costs of the peer layers: a DTLS handshake between two of ours, SRTP media through a whole peer
// connection over loopback ICE (run in a private network namespace), and the memory a connected
// peer pair holds.
#include "rtc/h264rtppacketizer.h"
#include "rtc/peerconnection.h"
#include "tests/rtc/peer/links.h"

#include <benchmark/benchmark.h>
#include <condition_variable>
#include <fstream>

using namespace rtc;

namespace {

// Waits for a flag set on another thread; false after the deadline.
struct Latch {
    // The flag is set under the lock before notifying, so a waiter checking the predicate cannot
    // miss it.
    void set() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        wake.notify_all();
    }
    // The predicate makes a set() that ran before wait() count at once; false only when the
    // deadline passes first.
    bool wait(std::chrono::seconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return wake.wait_for(lock, timeout, [this] { return done; });
    }
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
};

void BM_DtlsHandshake(benchmark::State& state) {
    // Certificates are generated once, so each iteration times transport creation, the handshake
    // and the stops, not key generation.
    auto clientCertificate = Certificate::generate();
    auto serverCertificate = Certificate::generate();
    for (auto _ : state) {
        auto [clientLink, serverLink] = test::MemoryLink::makePair();
        // Each side is given the other's fingerprint to verify during the handshake.
        auto client = std::make_shared<DtlsTransport>(
            clientLink, DtlsTransport::Options{DtlsTransport::Role::Client, clientCertificate,
                                               serverCertificate->fingerprint(), true});
        auto server = std::make_shared<DtlsTransport>(
            serverLink, DtlsTransport::Options{DtlsTransport::Role::Server, serverCertificate,
                                               clientCertificate->fingerprint(), true});
        Latch clientUp, serverUp;
        client->onStateChange([&](Transport::State s) {
            if (s == Transport::State::Connected)
                clientUp.set();
        });
        server->onStateChange([&](Transport::State s) {
            if (s == Transport::State::Connected)
                serverUp.set();
        });
        server->start();
        client->start();
        if (!clientUp.wait() || !serverUp.wait()) {
            state.SkipWithError("handshake did not complete");
            break;
        }
        // Both transports are stopped while the latches they reference through their state
        // callbacks are still alive.
        client->stop();
        server->stop();
    }
}
// Real time is used because the handshake runs on the links' delivery threads, which the main
// thread's CPU time would not count.
BENCHMARK(BM_DtlsHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two connected peers with one H.264 track from the first to the second.
struct MediaPair {
    MediaPair() {
        Configuration configuration;
        // Without automatic negotiation the offer comes only from the explicit setLocalDescription
        // at the end, once the track and callbacks exist.
        configuration.disableAutoNegotiation = true;
        configuration.bindAddress = "127.0.0.1";
        sender = std::make_shared<PeerConnection>(configuration);
        receiver = std::make_shared<PeerConnection>(configuration);
        Description::Video video("video", Description::Direction::SendOnly);
        video.addH264Codec(102);
        video.addSSRC(0x1111, "quor-video");
        track = sender->addTrack(video);
        auto config = std::make_shared<RtpPacketizationConfig>(0x1111, "quor-video", 102, 90000);
        track->setMediaHandler(std::make_shared<H264RtpPacketizer>(NalUnitSeparator::StartSequence, config));
        track->onOpen([this] { open.set(); });
        receiver->onTrack([this](std::shared_ptr<Track> incoming) {
            // The counter is atomic because it is incremented from the receiver's callback thread.
            incoming->onMessage([this](message_ptr message) { receivedBytes += message->size(); });
        });
        sender->onLocalDescription([this](Description d) {
            // The offer crosses as SDP text and is parsed again, as it would after signaling; the
            // receiver then answers, and its answer goes back the same way.
            receiver->setRemoteDescription(Description(d.generateSdp(), d.typeString()));
            receiver->setLocalDescription();
        });
        receiver->onLocalDescription([this](Description d) {
            sender->setRemoteDescription(Description(d.generateSdp(), d.typeString()));
        });
        sender->onLocalCandidate([this](Candidate c) { receiver->addRemoteCandidate(c); });
        receiver->onLocalCandidate([this](Candidate c) { sender->addRemoteCandidate(c); });
        // This comes last so every callback above is registered before the offer is created.
        sender->setLocalDescription();
    }
    // Both peers are closed before the members their callbacks capture are destroyed.
    ~MediaPair() {
        sender->close();
        receiver->close();
    }
    std::shared_ptr<PeerConnection> sender, receiver;
    std::shared_ptr<Track> track;
    Latch open;
    std::atomic<uint64_t> receivedBytes{0};
};

// Sender-side cost of media: packetization, SRTP protection and the socket send of 1080p-sized
// access units (about 60 kB, fifty packets each).
void BM_SrtpMediaThroughPeer(benchmark::State& state) {
    MediaPair pair;
    if (!pair.open.wait()) {
        state.SkipWithError("the peers did not connect");
        return;
    }
    binary unit = {std::byte(0), std::byte(0), std::byte(0), std::byte(1), std::byte(0x41)};
    // A four-octet start code and a 0x41 NAL header, padded to 61440 octets.
    unit.resize(60 * 1024, std::byte(0x5A));
    uint64_t frame = 0;
    for (auto _ : state) {
        FrameInfo info(102, 0);
        // Timestamps advance by 1/60 s per frame: frame 60 is stamped at 1.0 s.
        info.timestampSeconds = std::chrono::duration<double>(static_cast<double>(frame++) / 60.0);
        if (!pair.track->sendFrame(unit, info)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * unit.size()));
    // kIsRate divides the total megabits by elapsed time, so the counter reads in Mbit/s.
    state.counters["Mbit/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * unit.size() * 8) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SrtpMediaThroughPeer)->Unit(benchmark::kMicrosecond);

// The second field of /proc/self/statm is resident pages; times the page size gives bytes. If the
// read fails, resident stays 0.
size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Resident memory that one connected peer (half of a connected pair, media and SCTP included) adds.
void BM_MemoryPerPeer(benchmark::State& state) {
    // Five pairs are ten peers, which is the divisor below.
    constexpr int kPairs = 5;
    for (auto _ : state) {
        const size_t before = residentBytes();
        std::vector<std::unique_ptr<MediaPair>> pairs;
        for (int i = 0; i < kPairs; ++i) {
            pairs.push_back(std::make_unique<MediaPair>());
            if (!pairs.back()->open.wait()) {
                state.SkipWithError("the peers did not connect");
                return;
            }
        }
        // Measured while every pair is still alive; if memory shrank the result is clamped to 0.
        const size_t after = residentBytes();
        state.counters["bytes/peer"] =
            static_cast<double>(after > before ? after - before : 0) / (2 * kPairs);
    }
}
// One iteration suffices, since each builds five connected pairs.
BENCHMARK(BM_MemoryPerPeer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
