// Two peer connections in one process, inside a private network namespace (loopback candidates):
// offer/answer with trickled candidates, the "quor-stats" channel, H.264 and Opus tracks with their
// handler chains, picture-loss requests and NACK recovery under loss.
#include "recorder.h"
#include "rtc/audiortpdepacketizer.h"
#include "rtc/audiortppacketizer.h"
#include "rtc/h264rtpdepacketizer.h"
#include "rtc/h264rtppacketizer.h"
#include "rtc/peerconnection.h"
#include "rtc/plihandler.h"
#include "rtc/rtcpfeedback.h"
#include "rtc/rtcpnackresponder.h"
#include "rtc/rtcpreceivingsession.h"
#include "rtc/rtcpsrreporter.h"
#include "rtc/rtp.h"

#include <gtest/gtest.h>
#include <random>
#include <thread>

namespace rtc {
namespace {

using test::Recorder;
using State = PeerConnection::State;
using namespace std::chrono_literals;

constexpr uint32_t kVideoSsrc = 0x1234567;
constexpr uint32_t kAudioSsrc = 0x7654321;

// Drops a share of first transmissions of RTP packets on their way out; retransmissions leave
// through the chain's direct send and are never dropped.
class LossHandler final : public MediaHandler {
public:
    explicit LossHandler(double share)
        : mShare(share) {}
    void outgoing(message_vector& messages, const message_callback&) override {
        std::lock_guard lock(mMutex);
        std::erase_if(messages, [this](const message_ptr& message) {
            const bool drop = message->type == Message::Binary && mDistribution(mRandom) < mShare;
            mDropped += drop ? 1 : 0;
            return drop;
        });
    }
    size_t dropped() const {
        std::lock_guard lock(mMutex);
        return mDropped;
    }

private:
    const double mShare;
    mutable std::mutex mMutex; // guards the fields below
    std::mt19937 mRandom{42};
    std::uniform_real_distribution<double> mDistribution{0.0, 1.0};
    size_t mDropped = 0;
};

// A receiver's gap detector: asks for every missing sequence number once.
class NackRequester final : public MediaHandler {
public:
    void incoming(message_vector& messages, const message_callback& send) override {
        std::vector<uint16_t> missing;
        uint32_t ssrc = 0;
        {
            std::lock_guard lock(mMutex);
            for (const auto& message : messages) {
                if (message->type != Message::Binary)
                    continue;
                auto packet = RtpPacket::parse(std::span<const std::byte>(message->data(), message->size()));
                if (!packet)
                    continue;
                ssrc = packet->ssrc;
                if (mNext) {
                    const auto ahead = static_cast<int16_t>(packet->sequenceNumber - *mNext);
                    for (int16_t i = 0; i < ahead; ++i)
                        missing.push_back(static_cast<uint16_t>(*mNext + i));
                    if (ahead < 0)
                        continue; // a retransmission or a late packet
                }
                mNext = static_cast<uint16_t>(packet->sequenceNumber + 1);
            }
        }
        if (!missing.empty()) {
            binary nack;
            RtcpGenericNack::forSequences(1, ssrc, missing).appendTo(nack);
            send(make_message(std::move(nack), Message::Control));
        }
    }

private:
    std::mutex mMutex; // guards mNext
    std::optional<uint16_t> mNext;
};

struct Side {
    Recorder<State> states;
    Recorder<std::string> messages;
    Recorder<std::shared_ptr<DataChannel>> channels;
    Recorder<std::shared_ptr<Track>> tracks;
    Recorder<std::pair<binary, uint32_t>> frames;
    Recorder<std::pair<binary, uint32_t>> audioFrames;
    Recorder<bool> trackOpened;
    std::shared_ptr<PeerConnection> pc;
};

Configuration loopbackConfiguration() {
    Configuration configuration;
    configuration.disableAutoNegotiation = true; // as the media transport does: it sets every description
    configuration.bindAddress = "127.0.0.1";
    return configuration;
}

// Offerer and answerer that trade descriptions and candidates through their callbacks, as the
// signaling server would.
struct Connection : ::testing::Test {
    void SetUp() override {
        offerer.pc = std::make_shared<PeerConnection>(loopbackConfiguration());
        answerer.pc = std::make_shared<PeerConnection>(loopbackConfiguration());
        wire(offerer, answerer);
        wire(answerer, offerer);
    }
    void TearDown() override {
        offerer.pc->close();
        answerer.pc->close();
    }
    static void wire(Side& from, Side& to) {
        std::weak_ptr<PeerConnection> peer = to.pc;
        from.pc->onLocalDescription([peer](Description description) {
            auto remote = peer.lock();
            if (!remote)
                return;
            remote->setRemoteDescription(Description(description.generateSdp(), description.typeString()));
            if (description.type() == Description::Type::Offer)
                remote->setLocalDescription();
        });
        from.pc->onLocalCandidate([peer](Candidate candidate) {
            if (auto remote = peer.lock())
                remote->addRemoteCandidate(Candidate(candidate.candidate(), candidate.mid()));
        });
        from.pc->onStateChange([&from](State state) { from.states.add(state); });
        from.pc->onDataChannel([&from](std::shared_ptr<DataChannel> channel) { from.channels.add(channel); });
        from.pc->onTrack([&from](std::shared_ptr<Track> track) { from.tracks.add(track); });
    }

    Side offerer, answerer;
};

TEST_F(Connection, DataOnlyPeersTrickleAndPingOverTheStatsChannel) {
    auto channel = offerer.pc->createDataChannel("quor-stats");
    channel->onMessage([this](message_variant message) {
        if (auto* text = std::get_if<std::string>(&message))
            offerer.messages.add(*text);
    });
    Recorder<bool> opened;
    channel->onOpen([&opened] { opened.add(true); });
    offerer.pc->setLocalDescription();
    EXPECT_EQ(offerer.pc->signalingState(), PeerConnection::SignalingState::HaveLocalOffer);

    ASSERT_TRUE(offerer.states.waitFor(State::Connected, 20s));
    ASSERT_TRUE(answerer.states.waitFor(State::Connected, 20s));
    ASSERT_TRUE(answerer.channels.waitForCount(1));
    auto accepted = answerer.channels.values().front();
    EXPECT_EQ(accepted->label(), "quor-stats");
    std::weak_ptr<DataChannel> weakAccepted = accepted;
    accepted->onMessage([weakAccepted](message_variant message) {
        auto* text = std::get_if<std::string>(&message);
        auto self = weakAccepted.lock();
        if (text && self && text->rfind("ping:", 0) == 0)
            self->send("pong:" + text->substr(5));
    });
    ASSERT_TRUE(opened.waitForCount(1));
    ASSERT_TRUE(channel->send("ping:42"));
    ASSERT_TRUE(offerer.messages.waitFor("pong:42"));

    EXPECT_EQ(offerer.pc->signalingState(), PeerConnection::SignalingState::Stable);
    EXPECT_EQ(answerer.pc->signalingState(), PeerConnection::SignalingState::Stable);
    // Placeholders, overwritten by the selected pair.
    Candidate local("a=candidate:0 1 UDP 1 0.0.0.0 9 typ host"), remote = local;
    ASSERT_TRUE(offerer.pc->getSelectedCandidatePair(&local, &remote));
    EXPECT_EQ(local.address(), "127.0.0.1");
    EXPECT_EQ(remote.address(), "127.0.0.1");
    // The offer's a=setup is actpass and the answer's active: the answerer is the DTLS client,
    // so its channels would take even ids and ours took the first even one as well.
    EXPECT_EQ(offerer.pc->localDescription()->role(), Description::Role::ActPass);
    EXPECT_EQ(answerer.pc->localDescription()->role(), Description::Role::Active);

    // Closing notifies from the library's executor, never inside close() itself; the other end
    // learns that the association is gone and closes its channel too.
    Recorder<std::thread::id> closedHere, closedThere;
    accepted->onClosed([&closedHere] { closedHere.add(std::this_thread::get_id()); });
    channel->onClosed([&closedThere] { closedThere.add(std::this_thread::get_id()); });
    answerer.pc->close();
    EXPECT_TRUE(answerer.states.waitFor(State::Closed));
    EXPECT_EQ(answerer.pc->state(), State::Closed);
    ASSERT_TRUE(closedHere.waitForCount(1));
    EXPECT_NE(closedHere.values().front(), std::this_thread::get_id());
    EXPECT_FALSE(accepted->isOpen());
    EXPECT_FALSE(accepted->send("after close"));
    EXPECT_TRUE(closedThere.waitForCount(1, 30s));
    accepted->resetCallbacks();
    channel->resetCallbacks();
}

TEST_F(Connection, RejectsUnusableDescriptions) {
    EXPECT_THROW(offerer.pc->setRemoteDescription(Description("v=0\r\n", "offer")), std::invalid_argument);
    EXPECT_THROW(offerer.pc->setLocalDescription(Description::Type::Answer), std::logic_error);
    offerer.pc->close();
    EXPECT_THROW(offerer.pc->setLocalDescription(), std::logic_error);
}

// The downstream link of the system: the offerer sends H.264 and Opus and opens "quor-stats"; the
// answerer receives. Every access unit crosses with its timestamp although 5 % of first transmissions
// are lost, and a picture-loss request reaches the sender.
TEST_F(Connection, MediaCrossesWithTimestampsPliAndNackRecovery) {
    Description::Video video("video", Description::Direction::SendOnly);
    video.addH264Codec(102);
    video.addSSRC(kVideoSsrc, "quor-video", "quor-stream", "quor-video-track");
    Description::Audio audio("audio", Description::Direction::SendOnly);
    audio.addOpusCodec(111);
    audio.addSSRC(kAudioSsrc, "quor-audio", "quor-stream", "quor-audio-track");
    auto videoTrack = offerer.pc->addTrack(video);
    auto audioTrack = offerer.pc->addTrack(audio);
    offerer.pc->createDataChannel("quor-stats");

    auto videoConfig = std::make_shared<RtpPacketizationConfig>(kVideoSsrc, "quor-video", 102, 90000);
    auto chain = std::make_shared<H264RtpPacketizer>(NalUnitSeparator::StartSequence, videoConfig);
    Recorder<bool> plis;
    auto loss = std::make_shared<LossHandler>(0.05);
    chain->addToChain(std::make_shared<RtcpSrReporter>(videoConfig));
    chain->addToChain(std::make_shared<RtcpNackResponder>());
    chain->addToChain(std::make_shared<PliHandler>([&plis] { plis.add(true); }));
    chain->addToChain(loss);
    videoTrack->setMediaHandler(chain);
    auto audioConfig = std::make_shared<RtpPacketizationConfig>(kAudioSsrc, "quor-audio", 111, 48000);
    audioTrack->setMediaHandler(std::make_shared<OpusRtpPacketizer>(audioConfig));
    videoTrack->onOpen([this] { offerer.trackOpened.add(true); });

    answerer.pc->onTrack([this](std::shared_ptr<Track> track) {
        if (track->mid() == "video") {
            auto receive = std::make_shared<H264RtpDepacketizer>();
            receive->addToChain(std::make_shared<RtcpReceivingSession>());
            receive->addToChain(std::make_shared<NackRequester>());
            track->setMediaHandler(receive);
            track->onFrame([this](binary data, FrameInfo info) {
                answerer.frames.add({std::move(data), info.timestamp});
            });
        } else {
            track->setMediaHandler(std::make_shared<OpusRtpDepacketizer>());
            track->onFrame([this](binary data, FrameInfo info) {
                answerer.audioFrames.add({std::move(data), info.timestamp});
            });
        }
        answerer.tracks.add(track);
    });
    offerer.pc->setLocalDescription();
    ASSERT_TRUE(answerer.tracks.waitForCount(2));
    ASSERT_TRUE(offerer.trackOpened.waitForCount(1, 20s));
    const auto tracks = answerer.tracks.values();
    EXPECT_EQ(tracks[0]->mid(), "video");
    EXPECT_EQ(tracks[0]->direction(), Description::Direction::RecvOnly);
    EXPECT_EQ(tracks[1]->mid(), "audio");
    ASSERT_TRUE(answerer.channels.waitForCount(1));
    EXPECT_EQ(answerer.channels.values().front()->label(), "quor-stats");
    EXPECT_TRUE(audioTrack->isOpen());

    // Access units: a key frame with parameter sets, then predicted frames, each a few packets long.
    // Trailing units keep the stream going, as a live stream does, so that a loss among the last
    // counted packets is seen as a gap and recovered too.
    constexpr int kFrames = 60;
    constexpr int kTrailing = 10;
    std::vector<binary> sent;
    for (int i = 0; i < kFrames + kTrailing; ++i) {
        binary unit;
        auto nal = [&unit](uint8_t header, size_t size, int seed) {
            for (int b : {0, 0, 0, 1})
                unit.push_back(std::byte(b));
            unit.push_back(std::byte(header));
            for (size_t k = 0; k < size; ++k)
                unit.push_back(std::byte((seed * 31 + k * 7) % 251 + 1));
        };
        if (i % 30 == 0) {
            nal(0x67, 12, i);
            nal(0x68, 4, i);
            nal(0x65, 6000, i);
        } else {
            nal(0x41, 2500, i);
        }
        sent.push_back(unit);
        // At most a few units in flight, as at a live frame rate: a burst of the whole stream would
        // let the receiver give up on a gap before its retransmission could arrive.
        constexpr int kInFlight = 3;
        if (i >= kInFlight) {
            ASSERT_TRUE(answerer.frames.waitForCount(i - kInFlight, 10s)) << "access unit " << i - kInFlight;
        }
        FrameInfo info(102, 0);
        info.timestampSeconds = std::chrono::duration<double>(i / 30.0);
        ASSERT_TRUE(videoTrack->sendFrame(unit, info));
    }
    ASSERT_TRUE(answerer.frames.waitForCount(kFrames, 20s))
        << answerer.frames.values().size() << " of " << kFrames;
    const auto frames = answerer.frames.values();
    ASSERT_GE(frames.size(), static_cast<size_t>(kFrames));
    for (int i = 0; i < kFrames; ++i) {
        EXPECT_EQ(frames[i].first, sent[i]) << "access unit " << i;
        EXPECT_EQ(frames[i].second - frames[0].second, static_cast<uint32_t>(i * 3000))
            << "access unit " << i;
    }
    EXPECT_GT(loss->dropped(), 0u);

    // Opus packets of 20 ms keep their 48 kHz spacing.
    constexpr int kPackets = 5;
    for (int i = 0; i < kPackets; ++i) {
        FrameInfo info(111, 0);
        info.timestampSeconds = std::chrono::duration<double>(i * 0.02);
        ASSERT_TRUE(audioTrack->sendFrame(binary(120, std::byte(i + 1)), info));
    }
    ASSERT_TRUE(answerer.audioFrames.waitForCount(kPackets));
    const auto packets = answerer.audioFrames.values();
    for (int i = 0; i < kPackets; ++i) {
        EXPECT_EQ(packets[i].first, binary(120, std::byte(i + 1)));
        EXPECT_EQ(packets[i].second - packets[0].second, static_cast<uint32_t>(i * 960));
    }

    ASSERT_TRUE(tracks[0]->requestKeyframe());
    EXPECT_TRUE(plis.waitForCount(1));
    videoTrack->resetCallbacks();
    chain.reset();
}

} // namespace
} // namespace rtc
